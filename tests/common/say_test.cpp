// Messages of the shared library code: printed as printf would, or, while a
// capture lives, taken as text without any stream being touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/say.h"

namespace {

TEST(Say, ACaptureTakesBothStreamsAndNests)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string outer, inner;
    {
        CSayCapture a;
        say("verify %s...\n", "loader");
        {
            CSayCapture b;
            say_err("only the header signature of %s was checked\n", "boot");
            inner = b.text();
        }
        say_line("verify loader...ok");
        say_text("no line end");
        const std::string long_line(3000, 'x');
        say("%s|\n", long_line.c_str());
        outer = a.text();
    }
    say("after %d\n", 1);
    say_err("after %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after 1\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after 2\n");
    EXPECT_EQ(inner, "only the header signature of boot was checked\n");
    EXPECT_EQ(outer, "verify loader...\nverify loader...ok\nno line end" + std::string(3000, 'x') + "|\n");
}

TEST(Say, ACaptureBelongsToItsThread)
{
    testing::internal::CaptureStdout();
    CSayCapture mine;
    std::thread other([] { say("from another thread\n"); });
    other.join();
    say("mine\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "from another thread\n");
    EXPECT_EQ(mine.text(), "mine\n");
}

// A listener hears each message as it is said, with the stream it is meant
// for, while the capture keeps the text; nothing reaches the streams.
TEST(Say, AListenerHearsEachMessageAsItIsSaid)
{
    struct Heard : CSayListener {
        std::string log;
        void heard(bool to_err, const char* s, size_t n) override { log += (to_err ? "E:" : "O:") + std::string(s, n); }
    } heard;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string kept;
    {
        CSayCapture capture(&heard);
        say("sign %s...", "loader");
        EXPECT_EQ(heard.log, "O:sign loader...");
        say_err("waiting for %s\n", "the lock");
        say_line("ok");
        say_text("end");
        kept = capture.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(heard.log, "O:sign loader...E:waiting for the lock\nO:ok\nO:end");
    EXPECT_EQ(kept, "sign loader...waiting for the lock\nok\nend");
}

}  // namespace
