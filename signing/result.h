#pragma once
// The result of a signing or verifying operation as data: its code (0 on
// success) and the lines it said. The caller decides what becomes of the
// lines: vellum's command handlers print each as it is said (a listener,
// so they keep their order with the outside packers' own output and with
// progress lines), fwinfo keeps them as the details of its checks.
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/say.h"

struct STRUCT_SIGN_RESULT {
    int code = 0;
    std::vector<std::string> lines;
    bool ok() const { return code == 0; }
};

// Runs op, which returns the operation's code (0 ok) or whether it held,
// and gives that with the lines it said; listener (when given) hears each
// message as it is said.
template <class Op>
STRUCT_SIGN_RESULT result_of(Op&& op, CSayListener* listener = nullptr)
{
    STRUCT_SIGN_RESULT r;
    std::string said;
    {
        CSayCapture capture(listener);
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
