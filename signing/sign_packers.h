#pragma once
// Wrappers that run the external packing programs (fwstitch, parcelkit,
// ldrjoin) from get_bin_root_dir() with fixed argument vectors: fork and
// exec, no shell. Each prints its result line and returns true on exit 0.
#include <string>

// Directory of the packing programs, always ending in "/": the bin_root_dir
// setting taken relative to the program directory, or the program directory.
std::string get_bin_root_dir();

bool pack_update_fw(const std::string& chip_tag, const std::string& loader,
                    const std::string& package, const std::string& image);
bool unpack_update_fw(const std::string& image, const std::string& dir);
bool pack_parcelkit_fw(const std::string& dir, const std::string& package);
bool unpack_parcelkit_fw(const std::string& package, const std::string& dir);
bool pack_loader(const std::string& out, const std::string& usb_head, const std::string& usb_data,
                 const std::string& usb_boot, const std::string& flash_data,
                 const std::string& flash_boot, const std::string& version,
                 const std::string& chip_tag, bool no_rc4);
bool unpack_loader(const std::string& loader, const std::string& dir);

// True when fwstitch and parcelkit in get_bin_root_dir() are this tool
// set's own: each answers --version with a first line that names the tool
// set, "NAME (fwtools) X.Y.Z". vellum then reads and writes update images
// and packages itself instead of running them.
bool packers_are_own();
