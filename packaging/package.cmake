# Installation and the Debian package; included by the top-level
# CMakeLists.txt after the programs are defined.
#
# The nine programs live together in one folder, because vellum keeps
# setting.ini (and openssl.cnf in HSM mode) beside its executable unless
# VELLUM_HOME names another folder, and runs the packers from its own folder.
# bin/ holds links to them. The site settings are a file in etc/ with a link
# beside vellum: for the prefix /usr that is /etc/fwtools/setting.ini (the
# package's conffile), for any other prefix <prefix>/etc/fwtools/setting.ini.
include(GNUInstallDirs)
set(FWTOOLS_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/fwtools)
set(FWTOOLS_PROGRAMS vellum ingot lectern Bindery eccforge ldrjoin parcelkit fwstitch fwinfo)
set(FWTOOLS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

foreach(prog ${FWTOOLS_PROGRAMS})
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${FWTOOLS_INSTALL_DIR})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(CREATE_LINK ../${FWTOOLS_INSTALL_DIR}/${prog}
           \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${prog}\" SYMBOLIC)")
  endif()
endforeach()

if(TARGET vellum)
  # The prefix is known only when installing (cpack installs to /usr), so the
  # folder of the site settings is chosen then. The link is absolute where it
  # crosses from /usr to /etc and relative inside any other prefix, so that a
  # staged tree stays whole.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_etc /etc/fwtools)
      set(_link /etc/fwtools/setting.ini)
    else()
      set(_etc \${CMAKE_INSTALL_PREFIX}/etc/fwtools)
      set(_link ../../etc/fwtools/setting.ini)
    endif()
    # A site's settings survive installing again over them, as the package's
    # conffile survives an upgrade. file(INSTALL) puts DESTDIR in front of an
    # absolute destination itself.
    if(EXISTS \"\$ENV{DESTDIR}\${_etc}/setting.ini\")
      message(STATUS \"Keeping: \$ENV{DESTDIR}\${_etc}/setting.ini\")
    else()
      file(INSTALL \"${CMAKE_SOURCE_DIR}/vellum/setting.ini\" DESTINATION \"\${_etc}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(CREATE_LINK \${_link}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FWTOOLS_INSTALL_DIR}/setting.ini\" SYMBOLIC)")
  install(FILES ${FWTOOLS_PACKAGING_DIR}/setting.ini.example
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME setting.ini)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/demo_pipeline.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fwtools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${FWTOOLS_PACKAGING_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The picture the README shows, at the place its link names.
install(FILES ${CMAKE_SOURCE_DIR}/fwinfo/example-update-image.svg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/fwinfo)

# Manual pages (share/man/man1, share/man/man7, from man/) and bash
# completions (share/bash-completion/completions, from completion/) are
# installed by the rules that build them; both land in the package as they are.

# ---- the Debian package --------------------------------------------------

# A package made with the test key must never pass for one that boots real
# chips: its version says so.
set(FWTOOLS_DEB_VERSION ${PROJECT_VERSION})
if(FWTOOLS_BUILT_WITH_TEST_KEY)
  string(APPEND FWTOOLS_DEB_VERSION "+testkey")
endif()
set(FWTOOLS_DEB_RELEASE 1)
set(FWTOOLS_DEB_FULL_VERSION ${FWTOOLS_DEB_VERSION}-${FWTOOLS_DEB_RELEASE})
set(FWTOOLS_PACKAGE_MAINTAINER "fwtools maintainers <fwtools@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The Debian changelog, compressed reproducibly (no name, no time stamp).
set(_pkg_build ${CMAKE_BINARY_DIR}/packaging)
configure_file(${FWTOOLS_PACKAGING_DIR}/changelog.in ${_pkg_build}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${_pkg_build}/changelog.Debian
                OUTPUT_FILE ${_pkg_build}/changelog.Debian.gz RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip failed on the Debian changelog")
endif()
install(FILES ${_pkg_build}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${FWTOOLS_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME fwtools)

set(CPACK_PACKAGE_NAME fwtools)
set(CPACK_PACKAGE_CONTACT "${FWTOOLS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "boot and firmware image tools: signing, programmer images, packing")
set(CPACK_PACKAGE_DESCRIPTION
    "fwtools prepares the boot and firmware images of an ARM system-on-chip
family on a Linux build host.

 * vellum signs every boot stage for secure boot, with key files or with
   keys kept in a PKCS#11 token (also a network HSM), and supports offline
   signing with an outside signer;
 * ingot makes programmer images for SLC NAND, SPI NAND, SPI NOR and eMMC;
 * lectern turns a GPT parameter file into boot-loader environment text;
 * Bindery writes Firmware.img and Firmware.md5 from an INI description;
 * eccforge adds BCH parity to raw NAND images;
 * ldrjoin, parcelkit and fwstitch pack loader containers, firmware packages
   and update images;
 * fwinfo shows what is inside each of these files, checks their checksums
   and signatures, and draws their layout.

The site settings are /etc/fwtools/setting.ini; VELLUM_HOME gives every user
or job a signing state of its own.")
set(CPACK_DEBIAN_PACKAGE_VERSION ${FWTOOLS_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FWTOOLS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What the demo pipeline and the HSM set-ups use besides the programs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "openssl, gdisk, android-sdk-libsparse-utils, softhsm2, libengine-pkcs11-openssl, opensc, p11-kit, p11-kit-modules")
# Completion is shipped for bash-completion to load.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# setting.ini holds the site's chip lists and key choice: an upgrade keeps a
# changed one instead of overwriting it.
set(_control ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
if(TARGET vellum)
  file(WRITE ${_pkg_build}/conffiles "/etc/fwtools/setting.ini\n")
  list(APPEND _control ${_pkg_build}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_control})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
