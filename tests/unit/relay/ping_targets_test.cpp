// Ping targets probed by TCP connect on the tick, against a loopback listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "core/ioloop.h"
#include "relay/ping_targets.h"

namespace {

using calls = std::vector<std::pair<int, int>>;  // (why, reachable)

struct watcher {
    calls seen;
    int fine = 0;  // answer to PING_ASK
    int drop = 0;  // answer to PING_TOLD
};

int check(void* user, int why, int reachable) {
    auto* w = static_cast<watcher*>(user);
    w->seen.emplace_back(why, reachable);
    return why == PING_ASK ? w->fine : w->drop;
}

class ping_targets : public ::testing::Test {
 protected:
    ping_table table;
    int listener = -1;
    sockaddr_in at{};

    void SetUp() override {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
        ASSERT_EQ(listen(listener, 8), 0);
    }
    void TearDown() override {
        if (listener >= 0) close(listener);
        for (auto& p : table.targets)
            if (p->probing) ios_unregister(&p->ios);
    }
    // Serves the loop until the target's probe has ended.
    void settle(const ping_target* p) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (p->probing && std::chrono::steady_clock::now() < until) {
            uint32_t signals = 0;
            ios_poll(100000, &signals);
        }
        ASSERT_FALSE(p->probing);
    }
};

TEST_F(ping_targets, reachability_is_probed_and_told) {
    watcher w, once;
    once.drop = 1;  // leaves after its first notice
    uint32_t id = ping_target_register(&table, at.sin_addr.s_addr, at.sin_port, check, &w);
    EXPECT_EQ(ping_target_register(&table, at.sin_addr.s_addr, at.sin_port, check, &once), id);
    ASSERT_EQ(table.targets.size(), 1u);
    ping_target* p = table.targets[0].get();

    ping_tick(&table, 100);
    settle(p);
    EXPECT_EQ(p->state, PING_UP);
    EXPECT_EQ(p->next_check, 160u);
    EXPECT_EQ(w.seen, (calls{{PING_TOLD, 1}}));
    EXPECT_EQ(once.seen, (calls{{PING_TOLD, 1}}));
    EXPECT_EQ(p->callbacks.size(), 1u);

    // Before the check is due nothing happens; when due, a "still fine"
    // answer spares the probe.
    close(listener);
    listener = -1;
    ping_tick(&table, 150);
    EXPECT_EQ(w.seen.size(), 1u);
    w.fine = 1;
    ping_tick(&table, 160);
    EXPECT_FALSE(p->probing);
    EXPECT_EQ(p->next_check, 220u);
    EXPECT_EQ(p->state, PING_UP);

    // No answer: the probe finds the listener gone.
    w.fine = 0;
    ping_tick(&table, 220);
    settle(p);
    EXPECT_EQ(p->state, PING_DOWN);
    EXPECT_EQ(w.seen, (calls{{PING_TOLD, 1}, {PING_ASK, 1}, {PING_ASK, 1}, {PING_TOLD, 0}}));
    EXPECT_TRUE(once.seen.size() == 1u);

    // The last callback unregistered: the target goes at the next tick.
    ping_target_unregister(&table, id, check, &w);
    EXPECT_EQ(table.targets.size(), 1u);
    ping_tick(&table, 230);
    EXPECT_TRUE(table.targets.empty());
}

// A probe's socket gives up a send or a receive after 5 s. A listener whose
// queue is full drops the probe's SYN, so the probe stays in progress.
TEST_F(ping_targets, probe_sockets_wait_five_seconds_to_send_or_receive) {
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    usleep(100000);
    watcher w;
    ping_target_register(&table, at.sin_addr.s_addr, at.sin_port, check, &w);
    ping_tick(&table, 100);
    ping_target* p = table.targets[0].get();
    ASSERT_TRUE(p->probing);
    for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(getsockopt(p->ios.socket, SOL_SOCKET, option, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 5);
        EXPECT_EQ(tv.tv_usec, 0);
    }
    for (int f : fillers) close(f);
}

}  // namespace
