#include "common/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Pieces carry their number through the ring; the first stage, on several
// threads, takes an uneven time per piece, so pieces finish it out of order.
// The second stage must still see every piece once, in handing order, and a
// failing piece must stop the pieces from it on, and only those.
struct PipelineRun {
    std::vector<int> seen;  // piece numbers the second stage saw
    bool finished = false;
};

PipelineRun run_pipeline(bool threaded, int pieces, int fail_first_at, int fail_second_at)
{
    PipelineRun run;
    std::vector<int> slot(5, -1);
    std::vector<int> doubled(5, -1);
    CPipeline pipe(
        slot.size(),
        [&](size_t s) {
            std::this_thread::sleep_for(std::chrono::microseconds((slot[s] * 37) % 300));
            doubled[s] = 2 * slot[s];
            return slot[s] != fail_first_at;
        },
        [&](size_t s) {
            EXPECT_EQ(doubled[s], 2 * slot[s]);
            if (slot[s] == fail_second_at)
                return false;
            run.seen.push_back(slot[s]);
            return true;
        },
        3, threaded);
    for (int i = 0; i < pieces; ++i) {
        slot[pipe.acquire()] = i;
        pipe.submit();
    }
    run.finished = pipe.finish();
    return run;
}

TEST(Pipeline, SecondStageInOrderAndFailuresStopTheRest)
{
    struct Case {
        const char* name;
        int fail_first_at, fail_second_at;
        int expect_seen;  // pieces 0 .. expect_seen - 1 reach the second stage
    };
    const Case cases[] = {
        {"no failure", -1, -1, 40},
        {"first stage fails at 17", 17, -1, 17},
        {"second stage fails at 23", -1, 23, 23},
        {"first at 30, second at 9", 30, 9, 9},
    };
    for (const Case& c : cases) {
        for (bool threaded : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? ", threaded" : ", one thread"));
            PipelineRun run = run_pipeline(threaded, 40, c.fail_first_at, c.fail_second_at);
            std::vector<int> expect;
            for (int i = 0; i < c.expect_seen; ++i)
                expect.push_back(i);
            EXPECT_EQ(run.seen, expect);
            EXPECT_EQ(run.finished, c.fail_first_at < 0 && c.fail_second_at < 0);
        }
    }
}

}  // namespace
