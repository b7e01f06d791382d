#include "signing/sign_packers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/settings.h"

std::string get_bin_root_dir()
{
    std::string dir = get_program_dir();
    std::string value;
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
        say("%s is not existed\n", program);
        return false;
    }
    args.insert(args.begin(), path);
    uint32_t code = 0;
    std::fflush(stdout);
    if (!run_program(args, &code)) {
        say("%s\n", fail_text);
        return false;
    }
    say("%s%u\n", ok_text, code);
    return true;
}

// The first line a program writes for --version, "" when it cannot be run,
// fails or writes nothing. Standard input and error go to /dev/null.
std::string version_line(const std::string& path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    while (pid > 0 && out.size() < 4096) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid < 0)
        return "";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return out.substr(0, out.find('\n'));
}

bool is_own_packer(const char* program)
{
    const std::string path = get_bin_root_dir() + program;
    if (!exist_file(path))
        return false;
    const std::string line = version_line(path);
    return line.rfind(std::string(program) + " (fwtools) ", 0) == 0;
}

}  // namespace

bool packers_are_own()
{
    return is_own_packer("fwstitch") && is_own_packer("parcelkit");
}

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
