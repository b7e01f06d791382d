#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Quick and silent when everything is already there.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  libssl-dev openssl zlib1g-dev
  libgtest-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  softhsm2 libengine-pkcs11-openssl opensc
  gdisk parted fdisk android-sdk-libsparse-utils time bc python3 mkbootimg
  dpkg-dev lintian p11-kit p11-kit-modules
  libxml2-utils librsvg2-bin chromium
  mandoc man-db groff-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  SUDO=(sudo -n)
else
  echo "deps: missing packages: ${missing[*]}" >&2
  echo "deps: run this script as root (or with sudo rights) to install them:" >&2
  echo "deps:   sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq || true
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
