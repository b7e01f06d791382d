#pragma once
// Helpers of the fwinfo tests: running fwinfo, asking its JSON document
// questions through Python's json module, and the demo outputs made once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace fwtest {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

inline RunResult fwinfo(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{testutil::bin("fwinfo")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, cwd);
}

// Standard output only (the JSON document), with the exit status.
inline RunResult fwinfo_stdout(const std::vector<std::string>& args, const std::string& dir)
{
    std::string cmd = "'" + testutil::bin("fwinfo") + "'";
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    RunResult r = testutil::sh(cmd + " 2>/dev/null >'" + dir + "/out.json'; echo $?");
    RunResult out;
    out.status = std::stoi(r.out);
    out.out = testutil::read_text(dir + "/out.json");
    return out;
}

// Evaluates a Python expression over the parsed document d (one line of
// output per element when the expression gives a list).
inline std::string jq(const std::string& json, const std::string& expr, const std::string& dir)
{
    testutil::write_file(dir + "/q.json", json);
    RunResult r = testutil::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "def parts(p):\n"
         "    for c in p.get('parts', []):\n"
         "        yield c\n"
         "        yield from parts(c)\n"
         "def part(p, name):\n"
         "    return [c for c in p['parts'] if c['name'] == name][0]\n"
         "v=eval(sys.argv[2])\n"
         "print('\\n'.join(str(x) for x in v) if isinstance(v, list) else v)\n",
         dir + "/q.json", expr});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return r.status == 0 ? out : "python failed: " + r.out;
}

// The demo pipeline's outputs, made once for all tests of a binary.
inline const std::string& demo_dir()
{
    static ScopedTempDir* tmp = nullptr;
    static std::string dir;
    if (!tmp) {
        tmp = new ScopedTempDir();
        dir = *tmp / "demo";
        RunResult r = testutil::run(
            {"/bin/bash", std::string(FWTOOLS_SOURCE_DIR) + "/scripts/demo_pipeline.sh", testutil::bin_dir(), dir});
        if (r.status != 0)
            ADD_FAILURE() << "demo pipeline failed:\n" << r.out;
        std::atexit([] { delete tmp; });
    }
    return dir;
}

}  // namespace fwtest
