// The end-signal handler of the platform layer: the hooks programs add and
// the temporary files of CReplaceFile, removed by folder and name.
#include "common/os/linux/platform.h"
#include "common/os/linux/platform_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

using platform_detail::kEndSignals;

namespace {

// Temporary files, kept where a signal handler can reach them: the folder
// they are in as a descriptor (held by their CReplaceFile) and their entry
// name, so that the handler removes them by folder and name and never looks
// a path up again. A program has at most a few temporary files open at once;
// one that finds no free slot still works, its file is only not removed on a
// signal.
constexpr int kMaxTempSlots = 16;
struct STRUCT_TEMP_SLOT {
    int iDir;
    char szName[NAME_MAX + 1];
};
STRUCT_TEMP_SLOT g_tempSlots[kMaxTempSlots];
volatile sig_atomic_t g_bTempUsed[kMaxTempSlots];

// Cleanups of the whole program (vellum's work folder), run before the
// temporary files go.
constexpr int kMaxEndHooks = 4;
void (*volatile g_endHooks[kMaxEndHooks])();

struct sigaction g_previous[sizeof kEndSignals / sizeof kEndSignals[0]];

}  // namespace

void pass_signal_on(const struct sigaction& prev, int sig, siginfo_t* info, void* context)
{
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

namespace {

extern "C" void remove_temps_on_signal(int sig, siginfo_t* info, void* context)
{
    for (int i = 0; i < kMaxEndHooks; ++i)
        if (void (*hook)() = g_endHooks[i])
            hook();
    for (int i = 0; i < kMaxTempSlots; ++i)
        if (g_bTempUsed[i])
            unlinkat(g_tempSlots[i].iDir, g_tempSlots[i].szName, 0);
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i)
        if (kEndSignals[i] == sig) {
            pass_signal_on(g_previous[i], sig, info, context);
            return;
        }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

namespace platform_detail {

void install_cleanup_handlers()
{
    static bool s_bInstalled = false;
    if (s_bInstalled)
        return;
    s_bInstalled = true;
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
        const int sig = kEndSignals[i];
        if (sigaction(sig, nullptr, &g_previous[i]) != 0)
            continue;
        // A signal ignored on purpose (nohup) stays ignored.
        if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_sigaction = remove_temps_on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        for (int other : kEndSignals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

int claim_slot(int dirfd, const std::string& name)
{
    if (dirfd < 0 || name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < kMaxTempSlots; ++i) {
        if (!g_bTempUsed[i]) {
            g_tempSlots[i].iDir = dirfd;
            std::memcpy(g_tempSlots[i].szName, name.c_str(), name.size() + 1);
            g_bTempUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void release_slot(int& slot)
{
    if (slot >= 0)
        g_bTempUsed[slot] = 0;
    slot = -1;
}

}  // namespace platform_detail

bool add_end_signal_hook(void (*hook)())
{
    platform_detail::install_cleanup_handlers();
    for (int i = 0; i < kMaxEndHooks; ++i) {
        if (g_endHooks[i] == hook)
            return true;
        if (!g_endHooks[i]) {
            g_endHooks[i] = hook;
            return true;
        }
    }
    return false;
}
