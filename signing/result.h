#pragma once
// The result of a signing or verifying operation as data: its code (0 on
// success) and the lines it said, for a caller that decides itself what to
// show (fwinfo) instead of letting the lines go to the standard streams.
// vellum's commands call the operations directly, and their lines are
// printed as they are said.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/say.h"

struct STRUCT_SIGN_RESULT {
    int code = 0;
    std::vector<std::string> lines;
    bool ok() const { return code == 0; }
};

// Runs op, which returns the operation's code (0 ok) or whether it held,
// and gives that with the lines it said.
template <class Op>
STRUCT_SIGN_RESULT result_of(Op&& op)
{
    STRUCT_SIGN_RESULT r;
    std::string said;
    {
        CSayCapture capture;
        if constexpr (std::is_same_v<decltype(op()), bool>)
            r.code = op() ? 0 : -1;
        else
            r.code = op();
        said = capture.text();
    }
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            r.lines.push_back(line);
    }
    return r;
}
