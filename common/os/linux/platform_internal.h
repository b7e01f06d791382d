#pragma once
// Inside the platform layer only: the end-signal handler's list of temporary
// files (CReplaceFile adds to it) and the signals it handles (run_program
// keeps them blocked around the fork).
#include <csignal>
#include <string>

namespace platform_detail {

inline constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handler (once).
void install_cleanup_handlers();
// Notes the temporary entry name of the folder dirfd for removal on an end
// signal; the slot number, or -1 when none is free (the file is then only
// not removed on a signal).
int claim_slot(int dirfd, const std::string& name);
// Forgets the slot; slot becomes -1.
void release_slot(int& slot);

}  // namespace platform_detail
