#include "platform/endpoint.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/wait.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

TEST(PlatformWait, ManualEventStaysSetAutoEventIsConsumed) {
    plat_handle m = plat_event_create(true, false), a = plat_event_create(false, false);
    ASSERT_GE(m, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(plat_wait_one(m, 0), 1);
    plat_event_set(m);
    plat_event_set(a);
    plat_event_set(a); // an auto event remembers one setting
    EXPECT_EQ(plat_wait_one(m, 0), 0);
    EXPECT_EQ(plat_wait_one(m, 0), 0);
    EXPECT_EQ(plat_wait_one(a, 0), 0);
    EXPECT_EQ(plat_wait_one(a, 0), 1);
    plat_event_reset(m);
    EXPECT_EQ(plat_wait_one(m, 0), 1);
    plat_handle_close(m);
    plat_handle_close(a);
}

TEST(PlatformWait, WaitsOnSocketsAndHandlesTogether) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    plat_handle ev = plat_event_create(false, false);
    plat_wait_item items[3] = {{sv[0], PLAT_WAIT_READ, 0, 0}, {sv[0], PLAT_WAIT_WRITE, 0, 0}, {ev, 0, 0, 0}};
    EXPECT_EQ(plat_wait(items, 3, 100), 1); // writable only
    EXPECT_EQ(items[1].got, PLAT_WAIT_WRITE);
    items[1].want = 0; // wants nothing: left out
    EXPECT_EQ(plat_wait(items, 3, 30), 0);
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(50));
        plat_event_set(ev);
    });
    EXPECT_EQ(plat_wait(items, 3, 5000), 1);
    EXPECT_EQ(items[2].got, PLAT_WAIT_SIGNALLED);
    t.join();
    close(sv[1]); // hang-up counts as readable
    EXPECT_EQ(plat_wait(items, 3, 1000), 1);
    EXPECT_EQ(items[0].got, PLAT_WAIT_READ);
    close(sv[0]);
    plat_handle_close(ev);
}

TEST(PlatformWait, PeriodicTimerCountsFirings) {
    plat_handle t = plat_timer_create();
    ASSERT_TRUE(plat_timer_set(t, 10000, 10));
    std::this_thread::sleep_for(milliseconds(55));
    plat_wait_item it{t, 0, 0, 0};
    ASSERT_EQ(plat_wait(&it, 1, 1000), 1);
    EXPECT_GE(it.fired, 3u);
    ASSERT_TRUE(plat_timer_cancel(t));
    EXPECT_EQ(plat_wait_one(t, 50), 1);
    plat_handle_close(t);
}

TEST(PlatformEndpoint, PostReadFilterAndLimits) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-a";
    plat_handle ep = plat_endpoint_create(name.c_str(), 16);
    ASSERT_GE(ep, 0);
    EXPECT_EQ(plat_endpoint_create(name.c_str(), 16), PLAT_INVALID_HANDLE);
    EXPECT_EQ(plat_last_error(), 183);
    EXPECT_EQ(plat_wait_one(ep, 0), 1);
    EXPECT_EQ(plat_endpoint_post(name.c_str(), "A1", 2), 2);
    EXPECT_EQ(plat_endpoint_post(name.c_str(), "B22", 3), 3);
    EXPECT_EQ(plat_endpoint_post(name.c_str(), "0123456789abcdefX", 17), -1); // over the maximum
    EXPECT_EQ(plat_last_error(), FL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat_endpoint_post("no-such-endpoint", "x", 1), -1);
    EXPECT_EQ(plat_last_error(), FL_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat_wait_one(ep, 0), 0);
    char buf[16];
    auto want_b = [](const void* m, size_t, void*) { return static_cast<const char*>(m)[0] == 'B'; };
    EXPECT_EQ(plat_endpoint_read(ep, buf, 2, want_b, nullptr), 3); // full length, copy cut
    EXPECT_EQ(memcmp(buf, "B2", 2), 0);
    EXPECT_EQ(plat_endpoint_read(ep, buf, sizeof buf, want_b, nullptr), -1);
    EXPECT_EQ(plat_wait_one(ep, 0), 0); // A1 still there
    EXPECT_EQ(plat_endpoint_read(ep, buf, sizeof buf, nullptr, nullptr), 2);
    EXPECT_EQ(plat_wait_one(ep, 0), 1);
    plat_endpoint_close(ep);
    EXPECT_EQ(plat_endpoint_post(name.c_str(), "x", 1), -1);
}

TEST(PlatformEndpoint, FullQueueRefusesAtOnce) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-full";
    plat_handle ep = plat_endpoint_create(name.c_str(), 8);
    size_t posted = 0;
    auto t0 = steady_clock::now();
    while (plat_endpoint_post(name.c_str(), "12345678", 8) == 8) posted++;
    EXPECT_EQ(posted, PLAT_ENDPOINT_MAX_QUEUED);
    EXPECT_EQ(plat_last_error(), FL_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    plat_endpoint_close(ep);
}

TEST(PlatformEndpoint, WaitNewSleepsUntilAPost) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-w";
    plat_handle ep = plat_endpoint_create(name.c_str(), 8);
    plat_endpoint_post(name.c_str(), "old", 3);
    uint64_t seen = plat_endpoint_posted(ep);
    EXPECT_EQ(plat_endpoint_wait_new(ep, &seen, 30), 1); // the old message does not wake it
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(30));
        plat_endpoint_post(name.c_str(), "new", 3);
    });
    EXPECT_EQ(plat_endpoint_wait_new(ep, &seen, 5000), 0);
    EXPECT_EQ(seen, 2u);
    t.join();
    EXPECT_EQ(plat_endpoint_queued(ep), 2u);
    plat_endpoint_close(ep);
}

TEST(PlatformEndpoint, ReadWaitTakesAnApprovedPostAndTimesOut) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-rw";
    plat_handle ep = plat_endpoint_create(name.c_str(), 8);
    auto want_b = [](const void* m, size_t, void*) { return static_cast<const char*>(m)[0] == 'B'; };
    char buf[8];
    plat_endpoint_post(name.c_str(), "A", 1);
    EXPECT_EQ(plat_endpoint_read_wait(ep, buf, sizeof buf, want_b, nullptr, 30), -2);
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(30));
        plat_endpoint_post(name.c_str(), "A2", 2); // passed over: the wait goes on
        plat_endpoint_post_parts(name.c_str(), {"B", 1}, {"body", 4});
    });
    EXPECT_EQ(plat_endpoint_read_wait(ep, buf, sizeof buf, want_b, nullptr, 5000), 5);
    EXPECT_EQ(memcmp(buf, "Bbody", 5), 0);
    t.join();
    EXPECT_EQ(plat_wait_one(ep, 0), 0); // the two A messages keep it signalled
    EXPECT_EQ(plat_endpoint_queued(ep), 2u);
    EXPECT_EQ(plat_endpoint_post_parts(name.c_str(), {"1234", 4}, {"56789", 5}), -1); // joined over the maximum
    plat_endpoint_close(ep);
}

// Posters on several threads race with the owner's reads: every message
// arrives whole and in its poster's order, and once the queue is empty and a
// look has found nothing the handle is no longer signalled.
TEST(PlatformEndpoint, RacingPostsKeepTheSignalTrue) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-race";
    plat_handle ep = plat_endpoint_create(name.c_str(), 16);
    constexpr int POSTERS = 4, EACH = 3000;
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; p++)
        posters.emplace_back([&, p] {
            for (int i = 0; i < EACH; i++) {
                const int v[2] = {p, i};
                while (plat_endpoint_post_parts(name.c_str(), {&v[0], 4}, {&v[1], 4}) != 8)
                    std::this_thread::yield();
            }
        });
    int next[POSTERS] = {};
    for (int got = 0; got < POSTERS * EACH; got++) {
        int v[4] = {};
        // The loop's way and the waiting way take turns.
        int64_t n = got % 2 ? plat_endpoint_read_wait(ep, v, sizeof v, nullptr, nullptr, 10000) : -1;
        while (n < 0 && plat_wait_one(ep, 10000) == 0) n = plat_endpoint_read(ep, v, sizeof v, nullptr, nullptr);
        ASSERT_EQ(n, 8);
        ASSERT_TRUE(v[0] >= 0 && v[0] < POSTERS);
        ASSERT_EQ(v[1], next[v[0]]++);
    }
    for (auto& t : posters) t.join();
    char buf[16];
    EXPECT_EQ(plat_endpoint_read(ep, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(plat_wait_one(ep, 0), 1);
    plat_endpoint_post(name.c_str(), "x", 1);
    EXPECT_EQ(plat_wait_one(ep, 0), 0);
    plat_endpoint_close(ep);
}

// A close from another thread ends a wait without a limit, after its spin.
TEST(PlatformEndpoint, CloseEndsAWaitOnAnotherThread) {
    std::string name = "test-ep-" + std::to_string(getpid()) + "-close";
    plat_handle ep = plat_endpoint_create(name.c_str(), 8);
    ASSERT_GE(ep, 0);
    std::atomic<int64_t> got{0};
    std::thread waiter([&] {
        char buf[8];
        got = plat_endpoint_read_wait(ep, buf, sizeof buf, nullptr, nullptr, -1);
    });
    std::this_thread::sleep_for(milliseconds(50));
    plat_endpoint_close(ep);
    waiter.join();
    EXPECT_EQ(got.load(), -1);
}

// Two threads pass one message back and forth many times, the one asleep in
// a poller on its endpoint, the other in a filtered read_wait that passes
// over a stray message now and then: a wake-up lost on either side shows as
// a wait that runs out.
TEST(PlatformEndpoint, RoundTripsLoseNoWakeUp) {
    const std::string pid = std::to_string(getpid());
    const std::string srv_name = "test-ep-" + pid + "-rt-srv", cli_name = "test-ep-" + pid + "-rt-cli";
    plat_handle cli = plat_endpoint_create(cli_name.c_str(), 8);
    ASSERT_GE(cli, 0);
    constexpr int ROUNDS = 100000;
    constexpr int64_t WAIT_MS = 20000;
    std::atomic<bool> srv_ok{false};
    std::thread srv([&] {
        plat_handle ep = plat_endpoint_create(srv_name.c_str(), 8);
        plat_poller* p = plat_poller_create();
        if (ep < 0 || !p || !plat_poller_set(p, ep, 0, 1)) return;
        srv_ok = true;
        for (int done = 0; done < ROUNDS;) {
            plat_poll_event ev[2];
            if (plat_poller_wait(p, ev, 2, WAIT_MS) != 1) break;
            int v = 0;
            while (plat_endpoint_read(ep, &v, sizeof v, nullptr, nullptr) == 4) {
                if (v % 5 == 0) plat_endpoint_post(cli_name.c_str(), "stray", 5); // passed over
                plat_endpoint_post(cli_name.c_str(), &v, 4);
                done++;
            }
        }
        plat_poller_destroy(p);
        plat_endpoint_close(ep);
    });
    const auto give_up = steady_clock::now() + minutes(5);
    while (!srv_ok && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    auto only_ints = [](const void*, size_t len, void*) { return len == 4; };
    int i = 0;
    for (; i < ROUNDS && steady_clock::now() < give_up; i++) {
        ASSERT_EQ(plat_endpoint_post(srv_name.c_str(), &i, 4), 4);
        int v = -1;
        ASSERT_EQ(plat_endpoint_read_wait(cli, &v, sizeof v, only_ints, nullptr, WAIT_MS), 4) << "round " << i;
        ASSERT_EQ(v, i);
        char stray[8];
        if (i % 5 == 0) {
            ASSERT_EQ(plat_endpoint_read(cli, stray, sizeof stray, nullptr, nullptr), 5) << "round " << i;
        }
    }
    EXPECT_EQ(i, ROUNDS);
    srv.join();
    EXPECT_EQ(plat_endpoint_queued(cli), 0u);
    plat_endpoint_close(cli);
}

TEST(PlatformPoller, ReportsByTokenConsumesAutoEventsAndKeepsANewOwnersEntry) {
    plat_poller* p = plat_poller_create();
    ASSERT_NE(p, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    plat_handle ev = plat_event_create(false, true);
    ASSERT_TRUE(plat_poller_set(p, sv[0], PLAT_WAIT_READ, 7));
    ASSERT_TRUE(plat_poller_set(p, ev, 0, 9));
    plat_poll_event out[4];
    ASSERT_EQ(plat_poller_wait(p, out, 4, 0), 1); // the auto event only
    EXPECT_EQ(out[0].token, 9u);
    EXPECT_EQ(plat_poller_wait(p, out, 4, 0), 0); // consumed
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_EQ(plat_poller_wait(p, out, 4, 1000), 1);
    EXPECT_EQ(out[0].token, 7u);
    EXPECT_EQ(out[0].got, PLAT_WAIT_READ);

    // The descriptor is closed behind the set's back and its number taken by
    // a new owner: removing the old owner's entry leaves the new one alone.
    const int number = sv[0];
    close(sv[0]);
    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    if (again[0] != number) {
        ASSERT_EQ(dup2(again[0], number), number);
        close(again[0]);
        again[0] = number;
    }
    ASSERT_TRUE(plat_poller_set(p, again[0], PLAT_WAIT_WRITE, 11));
    plat_poller_remove(p, number, 7);
    ASSERT_EQ(plat_poller_wait(p, out, 4, 1000), 1);
    EXPECT_EQ(out[0].token, 11u);
    EXPECT_EQ(out[0].got, PLAT_WAIT_WRITE);
    plat_poller_remove(p, again[0], 11);
    EXPECT_EQ(plat_poller_wait(p, out, 4, 0), 0);

    plat_poller_destroy(p);
    plat_handle_close(ev);
    for (int fd : {sv[1], again[0], again[1]}) close(fd);
}
