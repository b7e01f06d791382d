#pragma once
// `PROG --help` and `PROG --version`, each the only argument: the help text or
// the version lines (common/version.h) on standard output. Any other command
// line goes on to the program's own parsing.

// The exit status for `--help` / `--version` given alone (0, or 1 when
// standard output could not take the text); -1 for every other command line.
int answer_help_or_version(int argc, char** argv, const char* program, const char* help);
