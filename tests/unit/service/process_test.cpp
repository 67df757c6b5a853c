#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

struct argv_case {
    std::vector<const char*> argv;
    uint32_t wait_ms;
    int expect;
};

bool reaped_within(int ms) {
    for (int i = 0; i < ms / 10 && plat_process_unreaped() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return plat_process_unreaped() == 0;
}

}  // namespace

TEST(ProcessHelpers, ArgvRunsEachArgumentWhole) {
    const std::string long_word(2000, 'x');
    const std::string huge_word(PLAT_ARGV_TEXT_MAX, 'x');
    argv_case cases[] = {
        {{"true"}, PLAT_WAIT_INFINITE, 0},
        {{"false"}, PLAT_WAIT_INFINITE, 1},
        {{"false"}, 0, 0},                            // not waited for: no exit code
        {{"test", "x y", "=", "x y"}, PLAT_WAIT_INFINITE, 0},  // a blank stays inside its argument
        {{"test", "x", "=", "y"}, PLAT_WAIT_INFINITE, 1},
        {{"/bin/sh", "-c", "exit 7"}, PLAT_WAIT_INFINITE, 7},
        {{"fl-no-such-program"}, PLAT_WAIT_INFINITE, 2},
        {{"true", long_word.c_str()}, PLAT_WAIT_INFINITE, 0},  // no command-line bound: a vector
        {{"true", huge_word.c_str()}, PLAT_WAIT_INFINITE, PLAT_ERROR_BAD_LENGTH},
        {{}, PLAT_WAIT_INFINITE, 2},                  // an empty command line
    };
    for (auto& c : cases) {
        EXPECT_EQ(run_argv(c.wait_ms, PLAT_CREATE_NO_WINDOW, static_cast<int>(c.argv.size()), c.argv.data()),
                  c.expect)
            << (c.argv.empty() ? "(empty)" : c.argv[0]) << " " << c.argv.size();
    }
    const char* with_null[] = {"true", nullptr};
    EXPECT_EQ(run_argv(PLAT_WAIT_INFINITE, 0, 2, with_null), 87);
    EXPECT_TRUE(reaped_within(2000));
}

TEST(ProcessHelpers, FormattedLineOverTheLimitIsRefused) {
    std::string fits(PLAT_COMMAND_MAX - 5, 'a');
    EXPECT_EQ(run_process(PLAT_WAIT_INFINITE, 0, "true %s", fits.c_str()), 0);
    EXPECT_EQ(run_process(PLAT_WAIT_INFINITE, 0, "true %sa", fits.c_str()), PLAT_ERROR_BAD_LENGTH);
}

TEST(ProcessHelpers, WaitThatRunsOutLeavesChildToTheReaper) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_process(100, PLAT_CREATE_NO_WINDOW, "sleep 1"), PLAT_STILL_ACTIVE);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(plat_process_unreaped(), 1);
    EXPECT_TRUE(reaped_within(3000));
}

TEST(ProcessHelpers, CaptureIsBoundedAndNeverInterpreted) {
    struct {
        const char* command;
        int rc;
        const char* output;  // nullptr: none
    } cases[] = {
        {"echo hello", 0, "hello\n"},
        {"echo a;touch /tmp/fl-capture-injected $(id) `id`", 0,
         "a;touch /tmp/fl-capture-injected $(id) `id`\n"},
        {"true", 0, nullptr},
        {"false", 1, nullptr},
        {"fl-no-such-program", 2, nullptr},
    };
    for (auto& c : cases) {
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(run_capture(&out, "%s", c.command), c.rc) << c.command;
        if (c.output) {
            ASSERT_NE(out, nullptr) << c.command;
            EXPECT_STREQ(out, c.output);
        } else {
            EXPECT_EQ(out, nullptr) << c.command;
        }
        std::free(out);
    }
    EXPECT_NE(access("/tmp/fl-capture-injected", F_OK), 0);

    char* out = nullptr;
    EXPECT_EQ(run_capture(&out, "seq 1 200000"), 0);  // about 1.3 MB of output
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).size(), PLAT_CAPTURE_MAX);
    EXPECT_EQ(std::string(out).substr(0, 4), "1\n2\n");
    std::free(out);
}

TEST(ProcessHelpers, UrlNeedsAScheme) {
    EXPECT_EQ(open_url("mailto"), 87);
    EXPECT_EQ(open_url(":nothing"), 87);
    EXPECT_EQ(sys_platform_code(), 119);
}
