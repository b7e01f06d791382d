#include "vellum/sign_packers.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/os/linux/platform.h"
#include "vellum/settings.h"

std::string get_bin_root_dir()
{
    std::string dir = get_program_dir();
    std::string value;
    // The setting is always appended to the program directory: "tools" gives DIR/tools/, and even
    // a value with a leading slash stays below DIR.
    if (!get_ini_key_val("bin_root_dir", value) || value.empty())
        return dir + "/";
    if (value.back() == '/')
        return dir + "/" + value;
    return dir + "/" + value + "/";
}

namespace {

bool run_packer(const char* program, std::vector<std::string> args, const char* fail_text,
                const char* ok_text)
{
    std::string path = get_bin_root_dir() + program;
    if (!exist_file(path)) {
        std::printf("%s is not existed\n", program);
        return false;
    }
    // The program path becomes the first element, ahead of the caller's arguments; args is taken
    // by value, so the caller's list is unchanged.
    args.insert(args.begin(), path);
    uint32_t code = 0;
    // Buffered lines must go out first, or they could appear after the program's own output.
    std::fflush(stdout);
    if (!run_program(args, &code)) {
        std::printf("%s\n", fail_text);
        return false;
    }
    std::printf("%s%u\n", ok_text, code);
    return true;
}

}  // namespace

bool pack_update_fw(const std::string& chip_tag, const std::string& loader,
                    const std::string& package, const std::string& image)
{
    return run_packer("fwstitch", {chip_tag, loader, package, image}, "pack update firmware failed",
                      "pack update firmware ok,ret=");
}

bool unpack_update_fw(const std::string& image, const std::string& dir)
{
    return run_packer("fwstitch", {"-unpack", image, dir}, "unpack update firmware failed",
                      "unpack update firmware ok,ret=");
}

bool pack_parcelkit_fw(const std::string& dir, const std::string& package)
{
    return run_packer("parcelkit", {"-pack", dir, package}, "pack parcelkit firmware failed",
                      "pack parcelkit firmware ok,ret=");
}

bool unpack_parcelkit_fw(const std::string& package, const std::string& dir)
{
    return run_packer("parcelkit", {"-unpack", package, dir}, "unpack parcelkit firmware failed",
                      "unpack parcelkit firmware ok,ret=");
}

bool pack_loader(const std::string& out, const std::string& usb_head, const std::string& usb_data,
                 const std::string& usb_boot, const std::string& flash_data,
                 const std::string& flash_boot, const std::string& version,
                 const std::string& chip_tag, bool no_rc4)
{
    std::vector<std::string> args = {"pack", "-c", chip_tag, "-v", version};
    if (no_rc4) {
        args.push_back("-r");
        args.push_back("1");
    }
    // An option is repeated for each file of its group, head before data here and data before boot
    // for -3. An empty usb_boot drops the -2 pair altogether.
    args.insert(args.end(), {"-1", usb_head, "-1", usb_data});
    if (!usb_boot.empty()) {
        args.push_back("-2");
        args.push_back(usb_boot);
    }
    args.insert(args.end(), {"-3", flash_data, "-3", flash_boot, "-o", out});
    return run_packer("ldrjoin", args, "pack loader failed", "pack loader ok,ret=");
}

bool unpack_loader(const std::string& loader, const std::string& dir)
{
    return run_packer("ldrjoin", {"unpack", "-i", loader, "-o", dir}, "unpack loader failed",
                      "unpack loader ok,ret=");
}
