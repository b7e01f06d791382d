#pragma once
// What the two routes of sf and vf share: the update image's header and
// digest field, the signature of that field, and the walk over the
// package's partition images with the checks of a repacked package
// (sign_firmware.cpp). The in-process route is in sign_firmware_inplace.cpp,
// the route through the packer programs in sign_firmware_repack.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/formats/ZTFirmware.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/say.h"
#include "packing/parcelkit_core.h"

namespace update_image {

constexpr size_t BLOCK = 1 << 20;  // one piece of a pass over the image

inline constexpr char UPDATE_HASH_FILE[] = "si_update_hash.bin";
inline constexpr char PACKAGE_LIST[] = "package-file";

using PackageItem = packers::STRUCT_PK_ITEM;

uint64_t fd_size(int fd);

// Opens the image and reads its header: -2 open, -3 read, -4 tag.
int open_update_image(const std::string& path, int flags, CFd& fd, STRUCT_ZTFW_HEAD& head);

// Checks an update-image signature of the digest field by the rules of the
// current chip and sign_algo.
bool check_update_sig(const uint8_t* digest, const uint8_t* sig, size_t len, bool quiet = false);

// The signature of the digest field by the current sign_state: extract
// writes the digest into si_update_hash.bin and leaves sig empty; inject
// reads and checks the signer's file; otherwise the configured key signs.
// Codes as sign_firmware_hash.
int update_digest_signature(const std::string& state, const uint8_t* digest, std::vector<uint8_t>& sig);

// Runs the image command over every partition image, in name order; an image
// of a kind it does not handle (-3) is skipped. false at the first failure.
// images holds the path shown in messages and the path relative to the
// package directory of each; done, when given, receives the relative paths
// of the images the command handled.
bool for_each_image(const std::vector<std::pair<std::string, std::string>>& images, const char* verb,
                    const std::function<int(const std::string& file, const std::string& rel)>& command,
                    std::set<std::string>* done = nullptr);

// The repacked package (now) must hold the items of the image's package
// (was), by name and in order, with the same bytes, apart from the images
// signed on the way (`changed`) and the list, which the unpacking may have
// completed (the original list must then begin it). same(i) compares the
// first was[i].size bytes of both items. false with the reason printed.
template <class Same>
bool same_items(const std::vector<PackageItem>& was, const std::vector<PackageItem>& now,
                const std::set<std::string>& changed, uint64_t total, Same same)
{
    if (now.size() != was.size()) {
        say("the repacked firmware holds %zu items, the original %zu\n", now.size(), was.size());
        return false;
    }
    CProgressLine progress("checking the repacked firmware", total);
    for (size_t i = 0; i < was.size(); ++i) {
        const PackageItem &a = was[i], &b = now[i];
        if (a.sName != b.sName) {
            progress.clear();
            say("item %zu of the repacked firmware is %s, in the original %s\n", i + 1,
                        b.sName.c_str(), a.sName.c_str());
            return false;
        }
        if (changed.count(a.sPath) && a.sPath == b.sPath)
            continue;
        const bool list = a.sName == PACKAGE_LIST && b.ullSize >= a.ullSize;
        if ((a.ullSize == b.ullSize || list) && same(i))
            continue;
        progress.clear();
        say("item %s of the repacked firmware differs from the original\n", a.sName.c_str());
        return false;
    }
    return true;
}

// The list the unpacking left (text) must name the items of the image's
// package, with their paths, in order: that is what -pack rebuilds. false
// with the reason printed.
bool list_matches(const std::string& text, const std::vector<PackageItem>& items);

// The routes. With this tool set's packers, in this process: sign_firmware
// after the work folder is made and the input held (head: its header), and
// verify_firmware after the digest and the whole-image signature are checked.
int sign_firmware_in_place(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head);
int verify_firmware_in_place(const std::string& path, const std::string& work);
// The same through the packer programs, the parts unpacked below work; tag
// is the image's chip tag.
int sign_firmware_by_packers(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head,
                             const std::string& tag);
int verify_firmware_by_packers(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head);

}  // namespace update_image
