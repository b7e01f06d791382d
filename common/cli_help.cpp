/*
 * Compares a lone argument with two fixed options and turns the print result into an exit status.
 */
#include "common/cli_help.h"

#include <cstdio>
#include <cstring>

#include "common/version.h"

int answer_help_or_version(int argc, char** argv, const char* program, const char* help)
{
    if (argc != 2)
        return -1;
    if (std::strcmp(argv[1], "--version") == 0)
        return print_version(program) ? 0 : 1;
    if (std::strcmp(argv[1], "--help") != 0)
        return -1;
    // Flushing here brings out write errors that buffering would otherwise hide from the status.
    return std::fputs(help, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
