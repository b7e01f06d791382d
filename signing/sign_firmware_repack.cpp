// sf and vf through the packer programs (packers of another origin than
// this tool set): the update image is unpacked into the work folder with
// fwstitch and parcelkit, its loader and partition images are signed there as
// files, and the image is packed again and checked against the input before
// it replaces it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/say.h"
#include "packing/package_tree.h"
#include "signing/operations.h"
#include "signing/record.h"
#include "signing/sign_common.h"
#include "signing/sign_firmware.h"
#include "signing/sign_firmware_core.h"
#include "signing/sign_loader.h"
#include "signing/sign_packers.h"

using namespace update_image;

namespace {

// Unpacks the image into work: -5 unpack, -6 no boot.bin, -7 no
// firmware.img, -8 package unpack.
int unpack_image(const std::string& path, const std::string& work)
{
    if (!unpack_update_fw(path, work)) {
        say("failed to unpack update firmware\n");
        return -5;
    }
    if (!exist_file(work + "/boot.bin")) {
        say("boot.bin is not existed\n");
        return -6;
    }
    if (!exist_file(work + "/firmware.img")) {
        say("firmware.img is not existed\n");
        return -7;
    }
    if (!unpack_parcelkit_fw(work + "/firmware.img", work + "/parcelkit")) {
        say("failed to unpack parcelkit firmware\n");
        return -8;
    }
    return 0;
}

// The partition images of an unpacked package folder, by the rule the
// in-process walk uses (packers::pk_is_partition_image), in name order.
std::vector<std::string> partition_images(const std::string& dir)
{
    std::vector<std::string> files, images;
    get_filter_files(files, dir, "");
    for (const std::string& f : files)
        if (packers::pk_is_partition_image(f.substr(dir.size() + 1)))
            images.push_back(f);
    std::sort(images.begin(), images.end());
    return images;
}

// The partition images parcelkit unpacked below work.
std::vector<std::pair<std::string, std::string>> unpacked_images(const std::string& work)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& file : partition_images(work + "/parcelkit/" + packers::PK_IMAGE_DIR))
        out.push_back({file, file.substr(work.size() + std::strlen("/parcelkit/"))});
    return out;
}

// The item table of the package lying at base in file, length bytes long,
// read and checked as parcelkit -unpack reads it. false when it does not
// pass.
bool read_package_items(const packers::CSource& file, uint64_t base, uint64_t length,
                        std::vector<PackageItem>& items)
{
    if (!in_bounds(file.Size(), base, length))
        return false;
    packers::CRangeSource package(file, base, length);
    uint64_t package_length = 0;
    std::string err;
    return packers::pk_read_table(package, items, package_length, err);
}

bool same_bytes(const packers::CSource& fa, uint64_t a, const packers::CSource& fb, uint64_t b, uint64_t n)
{
    std::vector<uint8_t> x(1 << 16), y(1 << 16);
    while (n) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n, x.size()));
        if (!fa.Read(a, x.data(), piece) || !fb.Read(b, y.data(), piece) ||
            std::memcmp(x.data(), y.data(), piece) != 0)
            return false;
        a += piece;
        b += piece;
        n -= piece;
        progress_add(piece);
    }
    return true;
}

// check_repacked for a package repacked by parcelkit into a file.
bool check_repacked(const std::string& image, const STRUCT_ZTFW_HEAD& h, const std::string& repacked,
                    const std::set<std::string>& changed)
{
    std::string err;
    auto original = packers::CFileSource::Open(image, err), again = packers::CFileSource::Open(repacked, err);
    std::vector<PackageItem> was, now;
    if (!original || !again || !read_package_items(*original, h.dwFWOffset, ztfw_firmware_size(h), was) ||
        !read_package_items(*again, 0, again->Size(), now)) {
        say("failed to read the item tables of the firmware\n");
        return false;
    }
    return same_items(was, now, changed, ztfw_firmware_size(h), [&](size_t i) {
        return same_bytes(*original, h.dwFWOffset + was[i].ullOffset, *again, now[i].ullOffset, was[i].ullSize);
    });
}

// list_matches for the list parcelkit -unpack left in the package directory.
bool check_unpacked_list(const std::string& image, const STRUCT_ZTFW_HEAD& h, const std::string& dir)
{
    std::string err;
    auto file = packers::CFileSource::Open(image, err);
    std::vector<PackageItem> items;
    std::vector<uint8_t> raw;
    if (!file || !read_package_items(*file, h.dwFWOffset, ztfw_firmware_size(h), items) ||
        !read_whole_file(dir + "/" + PACKAGE_LIST, raw)) {
        say("failed to read the item table of the firmware\n");
        return false;
    }
    return list_matches(std::string(raw.begin(), raw.end()), items);
}

}  // namespace

namespace update_image {

int sign_firmware_by_packers(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head,
                             const std::string& tag)
{
    // The packers read the image here: the record's digest of it takes a
    // pass of its own on this route.
    record_held_input(path);

    int ret = unpack_image(path, work);
    if (ret != 0)
        return ret;

    say("sign loader...\n");
    std::string boot = work + "/boot.bin";
    ret = sign_loader_for_chip(boot);
    if (ret != 0) {
        say("sign loader...failed\n");
        return -9;
    }
    say("sign loader...ok\n");

    std::set<std::string> signedImages;
    if (!for_each_image(unpacked_images(work), "sign",
                        [](const std::string& file, const std::string&) { return sign_image(file); }, &signedImages))
        return -10;

    if (!pack_parcelkit_fw(work + "/parcelkit", work + "/firmware.img") ||
        !check_repacked(path, head, work + "/firmware.img", signedImages)) {
        say("failed to pack parcelkit firmware\n");
        return -11;
    }
    std::string packed = work + "/update.img";
    if (!pack_update_fw(tag, boot, work + "/firmware.img", packed)) {
        say("failed to pack update firmware\n");
        return -12;
    }
    say("signing update hash...\n");
    if (sign_firmware_hash(packed) != 0) {
        say("signing update hash...failed\n");
        return -13;
    }
    if (!replace_file_from(path, packed)) {
        say("failed to pack update firmware\n");
        return -12;
    }
    say("signing firmware ok\n");
    return 0;
}

int verify_firmware_by_packers(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head)
{
    int ret = unpack_image(path, work);
    if (ret != 0)
        return ret - 2;
    say("verify loader...\n");
    if (verify_loader(work + "/boot.bin") != 0) {
        say("verify loader...failed\n");
        return -11;
    }
    say("verify loader...ok\n");
    if (!for_each_image(unpacked_images(work), "verify",
                        [](const std::string& file, const std::string&) { return verify_image(file); }))
        return -10;
    if (!check_unpacked_list(path, head, work + "/parcelkit"))
        return -12;
    say("verifying firmware ok\n");
    return 0;
}

}  // namespace update_image
