// Removal of a folder tree by descriptor, for work and staging folders.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "common/os/linux/platform.h"

namespace {

struct STRUCT_DIRENT64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Nesting that the removal descends into; the unpackers make far less.
constexpr int kMaxDepth = 128;

bool remove_inside(int fd, int depth)
{
    alignas(8) char buf[2048];
    bool ok = depth < kMaxDepth;
    while (ok) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            ok = false;
        long n = ok ? syscall(SYS_getdents64, fd, buf, sizeof buf) : -1;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bool any = false, removed = false;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const STRUCT_DIRENT64*>(buf + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            any = true;
            if (unlinkat(fd, name, 0) == 0) {
                removed = true;
                continue;
            }
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0 && remove_inside(sub, depth + 1) && unlinkat(fd, name, AT_REMOVEDIR) == 0)
                removed = true;
        }
        if (!any)
            break;
        // Entries of which none could go: stop instead of looping.
        if (!removed)
            ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

bool remove_folder_contents(int fd)
{
    return remove_inside(fd, 0);
}

bool remove_folder_at(int parent, const char* name, int fd)
{
    const int inside = dup(fd);
    return inside >= 0 && remove_inside(inside, 0) && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}
