#include "platform/clock.h"
#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {
std::atomic<int> g_seen{0};
std::atomic<uint32_t> g_thread{0};
void on_signal(int signo) {
    g_thread = plat_thread_id();
    g_seen = signo;
}
}  // namespace

// The handler runs as ordinary code on the signal thread, for every signal
// taken (SIGHUP when asked for).
TEST(PlatformSignals, TerminationSignalsReachTheHandlerThread) {
    ASSERT_EQ(plat_signals_start(PLAT_SIGNALS_HANGUP), 0);
    ASSERT_EQ(plat_signals_start(), 0);  // a second call changes nothing
    plat_signals_set_handler(on_signal);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_seen = 0;
        kill(getpid(), sig);
        for (int i = 0; i < 500 && g_seen == 0; i++) plat_sleep_ms(10);
        EXPECT_EQ(g_seen.load(), sig);
        EXPECT_NE(g_thread.load(), plat_thread_id());
    }
    plat_signals_set_handler(nullptr);
}

namespace {
void other_handler(int) {}
}  // namespace

// A hosted library's handler gives way to the host's.
TEST(PlatformSignals, AHandlerInstalledIfNoneKeepsTheHostsOwn) {
    plat_signals_set_handler(on_signal);
    EXPECT_FALSE(plat_signals_set_handler_if_none(other_handler));
    g_seen = 0;
    ASSERT_EQ(plat_signals_start(), 0);
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 500 && g_seen == 0; i++) plat_sleep_ms(10);
    EXPECT_EQ(g_seen.load(), SIGTERM);
    plat_signals_set_handler(nullptr);
    EXPECT_TRUE(plat_signals_set_handler_if_none(on_signal));
    plat_signals_set_handler(nullptr);
}
