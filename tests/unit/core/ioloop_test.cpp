#include "core/device.h"
#include "tests/unit/core/capture_log.h"
#include "core/hooks.h"
#include "core/ioloop.h"
#include "core/log.h"
#include "core/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

struct rec_log {
    ios_sock rec;
    std::vector<int> control;
    int throttled = 0, reads = 0, ticks = 0;
};
rec_log* of(ios_sock* r) { return reinterpret_cast<rec_log*>(r); }
void on_control(ios_sock* r, int what) { of(r)->control.push_back(what); }
void on_throttle(ios_sock* r) { of(r)->throttled++; }
int on_read(ios_sock* r, int) {
    of(r)->reads++;
    char b[256];
    while (w32_recv(r->socket, b, sizeof b, 0) > 0) {}
    return 0;
}
void on_tick(ios_sock* r) { of(r)->ticks++; }

// A connected pair: `ours` is driven by the loop (counted on this thread),
// `peer` is read and written directly by the test.
struct pair_fixture : testing::Test {
    plat_socket_t ours = -1;
    int peer = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ours = sv[0];
        peer = sv[1];
        socket_transfer_count(ours, 1);
        socket_set_mode(ours, 1, 4096);
    }
    void TearDown() override {
        ios_close_all();
        if (peer >= 0) close(peer);
    }
    // Reads what is there without blocking.
    std::string drain_peer() {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    // A stream record on `ours`, reporting to r.
    void add_stream(rec_log& r) {
        ios_init(&r.rec, on_read, on_control, nullptr);
        ios_register(&r.rec, ours, IOS_STREAM);
    }
    // Polls every 50 ms until the peer has read `want` bytes or 5 s passed.
    std::string pump_for_ticks(size_t want) {
        std::string got = drain_peer();
        auto t0 = steady_clock::now();
        while (got.size() < want && steady_clock::now() - t0 < seconds(5)) {
            ios_poll(50000, nullptr);
            got += drain_peer();
        }
        return got;
    }
    // Runs the event loop until the peer has read `want` bytes (or gives up).
    std::string pump_to_peer(size_t want) {
        std::string got;
        for (int i = 0; i < 2000 && got.size() < want; i++) {
            ios_poll(10000, nullptr);
            got += drain_peer();
        }
        return got;
    }
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
    return s;
}


} // namespace

using IoLoop = pair_fixture;

TEST_F(IoLoop, BacklogStartsOnceDrainsThenCallsThrottle) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    ios_set_tx_throttle(&r.rec, 10'000'000, on_throttle);
    std::string data = pattern(300000);
    ASSERT_EQ(ios_write(&r.rec, data.data(), 100000), IOS_OK);
    ASSERT_EQ(ios_write(&r.rec, data.data() + 100000, 200000), IOS_OK);
    EXPECT_EQ(r.control, std::vector<int>{0});
    EXPECT_EQ(pump_to_peer(data.size()), data);
    EXPECT_EQ(r.control, (std::vector<int>{0, 1}));
    EXPECT_EQ(r.throttled, 1);
    EXPECT_EQ(r.rec.txq, nullptr);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, BlockWaitsInItselfAndKeepsTheStreamInOrder) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    std::string data = pattern(2 * 200000 + 300);
    auto block = [&](size_t from, size_t n) {
        ios_txq_node* b = ios_block_new(n);
        memcpy(b->data, data.data() + from, n);
        return b;
    };
    // Taken at once: the block stays the caller's.
    ios_txq_node* b = block(0, 100);
    ios_txq_node* keep = b;
    ASSERT_EQ(ios_write_block(&r.rec, &b, 100), IOS_OK);
    EXPECT_EQ(b, keep);
    EXPECT_EQ(r.rec.txq, nullptr);
    free(b);
    // Too much for the socket: the rest waits in the block, which the queue
    // now owns; later blocks and copies queue behind it.
    b = block(100, 200000);
    ASSERT_EQ(ios_write_block(&r.rec, &b, 200000), IOS_OK);
    EXPECT_EQ(b, nullptr);
    ASSERT_NE(r.rec.txq, nullptr);
    ASSERT_EQ(ios_write(&r.rec, data.data() + 200100, 100), IOS_OK);
    b = block(200200, 200100);
    ASSERT_EQ(ios_write_block(&r.rec, &b, 200100), IOS_OK);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(r.control, std::vector<int>{0});
    EXPECT_EQ(pump_to_peer(data.size()), data);
    EXPECT_EQ(r.control, (std::vector<int>{0, 1}));
    EXPECT_EQ(r.rec.txq, nullptr);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, WriteWithoutControlFailsWhenItWouldBlock) {
    rec_log r{};
    ios_init(&r.rec, on_read, nullptr, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    std::string data = pattern(1 << 20);
    EXPECT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_ERR);
    EXPECT_EQ(r.rec.txq, nullptr);
    ios_sock none{};
    ios_init(&none, nullptr, nullptr, nullptr);
    EXPECT_EQ(ios_write(&none, "x", 1), IOS_OK); // no socket
    EXPECT_EQ(ios_write(&r.rec, "x", 0), IOS_OK);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ThrottleQuantumBurstAndIdleGrowth) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    capture_log cap;
    ios_sock bare{};
    ios_init(&bare, nullptr, nullptr, nullptr);
    ios_set_tx_throttle(&bare, 1000, nullptr);
    EXPECT_NE(cap.done().find("ios_set_tx_throttle without ios_control"), std::string::npos);
    EXPECT_EQ(bare.tx_budget, 0u);

    ios_set_tx_throttle(&r.rec, 1000, on_throttle);
    EXPECT_EQ(r.rec.quantum, 2095u);
    EXPECT_EQ(r.rec.burst, 4190u);
    EXPECT_EQ(r.rec.tx_budget, 4190u);
    ASSERT_EQ(ios_write(&r.rec, pattern(4190).data(), 4190), IOS_OK);
    drain_peer();
    EXPECT_EQ(r.rec.txq, nullptr);
    EXPECT_EQ(r.rec.tx_sent, 4190u);
    ios_poll(130000, nullptr); // one tick of the 100 ms timer
    uint64_t grown = r.rec.tx_budget - 4190;
    EXPECT_GT(grown, 0u);
    EXPECT_EQ(grown % 1047, 0u); // half a quantum per tick while nothing is queued
    for (int i = 0; i < 8; i++) ios_poll(100000, nullptr);
    EXPECT_EQ(r.rec.tx_budget, r.rec.tx_sent + r.rec.burst); // capped at one burst ahead
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, QueuedHeadBeyondBudgetWaitsForTicks) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    ios_set_tx_throttle(&r.rec, 1000, on_throttle);
    // A block larger than a whole burst: it must still go out, in budgeted pieces.
    std::string data = pattern(12000);
    ASSERT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_OK);
    ASSERT_NE(r.rec.txq, nullptr);
    ios_poll(0, nullptr); // the loop takes up what the record waits for
    EXPECT_EQ(r.rec.loop_want & PLAT_WAIT_WRITE, 0); // the budget is used up
    EXPECT_EQ(pump_for_ticks(data.size()), data);
    EXPECT_EQ(r.throttled, 1);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ThrottleLiftedAndSetAgainStillTicks) {
    rec_log r{};
    add_stream(r);
    ios_set_tx_throttle(&r.rec, 1000, on_throttle);
    ios_poll(0, nullptr); // the timer joins the wait
    ios_set_tx_throttle(&r.rec, 0, nullptr);
    ios_set_tx_throttle(&r.rec, 1000, on_throttle);
    std::string data = pattern(9000); // more than one burst: needs ticks
    ASSERT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_OK);
    EXPECT_EQ(pump_for_ticks(data.size()), data);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ClassBlockedAndPausedReadersAreNotPolled) {
    rec_log a{}, b{};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    socket_transfer_count(sv[0], 1);
    socket_set_mode(sv[0], 1, 4096);
    ios_init(&a.rec, on_read, nullptr, nullptr);
    ios_init(&b.rec, on_read, nullptr, nullptr);
    a.rec.class_bits = 0x80000000;
    ios_register(&a.rec, ours, IOS_PAUSABLE);
    ios_register(&b.rec, sv[0], IOS_YIELDING);
    ASSERT_EQ(write(peer, "x", 1), 1);
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    ios_set_blocked_classes(0x80000000);
    b.rec.flags |= IOS_PAUSED;
    ios_poll(50000, nullptr);
    EXPECT_EQ(a.reads, 0);
    EXPECT_EQ(b.reads, 0);
    ios_set_blocked_classes(0);
    b.rec.flags &= ~IOS_PAUSED;
    for (int i = 0; i < 3; i++) ios_poll(50000, nullptr);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(b.reads, 1);
    close(sv[1]);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, RegistryOrderAndDoubleRegistration) {
    ios_sock r[4] = {};
    for (auto& x : r) ios_init(&x, nullptr, nullptr, nullptr);
    r[0].flags |= IOS_KEEP_FRONT;
    r[2].flags |= IOS_KEEP_FRONT;
    ios_register(&r[0], -1, IOS_PARKED);
    ios_register(&r[1], -1, IOS_PARKED);
    ios_register(&r[2], -1, IOS_PARKED);
    ios_register(&r[3], -1, IOS_PARKED);
    std::vector<ios_sock*> order;
    for (ios_sock* p = ios_registry(); p; p = p->next) order.push_back(p);
    EXPECT_EQ(order, (std::vector<ios_sock*>{&r[2], &r[0], &r[3], &r[1]}));
    capture_log cap;
    ios_register(&r[1], 77, IOS_STREAM);
    EXPECT_NE(cap.done().find("socket -1 already registered"), std::string::npos);
    for (auto& x : r) ios_unregister(&x);
    EXPECT_EQ(ios_registry(), nullptr);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, LingeringStreamClosesAfterThreeTicks) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    std::string data = pattern(200000);
    ASSERT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_OK);
    int open = socket_open_count();
    ios_unregister(&r.rec);
    EXPECT_EQ(r.rec.type, IOS_NONE);
    EXPECT_EQ(r.rec.socket, -1);
    ios_tick();
    ios_tick();
    EXPECT_EQ(socket_open_count(), open); // still lingering: the peer reads nothing
    ios_tick();
    EXPECT_EQ(socket_open_count(), open - 1);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, LingeringCloseDeliversEveryByte) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    std::string data = pattern(500000);
    ASSERT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_OK);
    r.rec.type = IOS_CLOSING;
    ios_unregister(&r.rec);
    for (int i = 0; i < 300; i++) ios_tick(); // far less than 3600 seconds of countdown
    int open = socket_open_count();
    std::string got;
    for (int i = 0; i < 5000 && socket_open_count() == open; i++) {
        ios_poll(10000, nullptr);
        got += drain_peer();
    }
    got += drain_peer();
    EXPECT_EQ(got, data);
    EXPECT_EQ(socket_open_count(), open - 1);
    char c;
    EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), 0); // closed after the last byte
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ShutdownMakesOnePassThenClosesEverything) {
    for (int passes : {0, 1}) {
        rec_log r{};
        if (ours < 0) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            ours = sv[0];
            close(peer);
            peer = sv[1];
            socket_transfer_count(ours, 1);
            socket_set_mode(ours, 1, 4096);
        }
        ios_init(&r.rec, on_read, on_control, nullptr);
        ios_register(&r.rec, ours, IOS_STREAM);
        std::string data = pattern(1 << 20);
        ios_write(&r.rec, data.data(), data.size());
        int open = socket_open_count();
        auto t0 = steady_clock::now();
        ios_shutdown(passes);
        EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
        EXPECT_EQ(socket_open_count(), open - 1);
        ours = -1;
    }
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ShutdownGivesUpOnAPeerThatNeverReads) {
    rec_log r{};
    ios_init(&r.rec, on_read, on_control, nullptr);
    ios_register(&r.rec, ours, IOS_STREAM);
    std::string data = pattern(1 << 20);
    ASSERT_EQ(ios_write(&r.rec, data.data(), data.size()), IOS_OK);
    int open = socket_open_count();
    auto t0 = steady_clock::now();
    ios_shutdown(3); // three flush passes, a second apart
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(3500));
    EXPECT_EQ(socket_open_count(), open - 1);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, ConnectResultMailboxAndLostLink) {
    static int results[2];
    static int lost_calls;
    lost_calls = 0;
    // A mailbox record fed from another thread.
    rec_log mb{};
    mb.rec.flags = IOS_MAILBOX_REC;
    ios_init(&mb.rec, [](ios_sock* r, int) {
        while (ios_mail* m = ios_mailbox_take(r)) {
            of(r)->reads += static_cast<int>(m->length);
            ios_mail_free(m);
        }
        return 0;
    }, nullptr, nullptr);
    ios_register(&mb.rec, -1, IOS_MAILBOX);
    std::thread([&] {
        ios_mailbox_put(&mb.rec, "12345", 5);
        ios_mailbox_put(&mb.rec, "678", 3);
    }).join();
    ios_poll(100000, nullptr);
    EXPECT_EQ(mb.reads, 8);
    EXPECT_EQ(ios_mailbox_put(&mb.rec, "left", 4), IOS_OK); // freed by the unregister
    ios_unregister(&mb.rec);
    EXPECT_EQ(ios_mailbox_put(&mb.rec, "x", 1), IOS_ERR); // its mailbox is gone

    // A record whose callback reports the link lost ends the pass with -1.
    core_hooks.link_lost = [] { return ++lost_calls; };
    rec_log r{};
    ios_init(&r.rec, [](ios_sock*, int) { return 1; }, nullptr, nullptr);
    ios_register(&r.rec, ours, IOS_READER);
    ASSERT_EQ(write(peer, "z", 1), 1);
    capture_log cap;
    EXPECT_EQ(ios_poll(100000, nullptr), -1);
    EXPECT_NE(cap.done().find("ks connection lost"), std::string::npos);
    EXPECT_EQ(lost_calls, 1);
    core_hooks.link_lost = nullptr;
    (void)results;
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, CallbackThatUnregistersTheNextRecordEndsThePass) {
    static rec_log a{}, b{};
    a = {};
    b = {};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    socket_transfer_count(sv[0], 1);
    socket_set_mode(sv[0], 1, 4096);
    ios_init(&b.rec, on_read, nullptr, nullptr);
    ios_init(&a.rec, [](ios_sock*, int) {
        ios_unregister(&b.rec);
        a.reads++;
        return 0;
    }, nullptr, nullptr);
    ios_register(&b.rec, sv[0], IOS_READER);
    ios_register(&a.rec, ours, IOS_READER); // a is first
    ASSERT_EQ(write(peer, "x", 1), 1);
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    ios_poll(100000, nullptr);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(b.reads, 0);
    close(sv[1]);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, StreamThatFreesItselfInItsCallbackIsNotTouchedAgain) {
    // A session freeing its own record when its peer closes (the sanitizer
    // tree reports any later read of the record).
    auto* r = new rec_log{};
    ios_init(&r->rec, [](ios_sock* rec, int) {
        ios_unregister(rec);
        delete of(rec);
        return 0;
    }, nullptr, nullptr);
    ios_register(&r->rec, ours, IOS_STREAM);
    ASSERT_EQ(write(peer, "x", 1), 1);
    EXPECT_EQ(ios_poll(100000, nullptr), 0);
}

TEST_F(IoLoop, HundredsOfSocketsAndHandlesAllTakePart) {
    // More than a select-sized set of sockets (256) and of handles (64).
    std::vector<rec_log> readers(300), boxes(70);
    std::vector<int> peers;
    for (auto& r : readers) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        socket_transfer_count(sv[0], 1);
        socket_set_mode(sv[0], 1, 4096);
        ios_init(&r.rec, on_read, nullptr, nullptr);
        ios_register(&r.rec, sv[0], IOS_READER);
        peers.push_back(sv[1]);
    }
    for (auto& b : boxes) {
        b.rec.flags = IOS_MAILBOX_REC;
        ios_init(&b.rec, [](ios_sock* r, int) {
            while (ios_mail* m = ios_mailbox_take(r)) {
                of(r)->reads++;
                ios_mail_free(m);
            }
            return 0;
        }, nullptr, nullptr);
        ios_register(&b.rec, -1, IOS_MAILBOX);
    }
    ASSERT_EQ(write(peers.back(), "x", 1), 1);
    ASSERT_EQ(write(peers.front(), "y", 1), 1);
    ios_mailbox_put(&boxes.back().rec, "m", 1);
    for (int i = 0; i < 3; i++) ios_poll(50000, nullptr);
    int reads = 0;
    for (auto& r : readers) reads += r.reads;
    EXPECT_EQ(readers.front().reads, 1);
    EXPECT_EQ(readers.back().reads, 1);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(boxes.back().reads, 1);
    ios_close_all(); // records on this stack frame go away now
    for (int p : peers) close(p);
}

TEST_F(IoLoop, PauseAfterTheFirstPassHoldsReadsUntilItEnds) {
    rec_log r{};
    ios_init(&r.rec, on_read, nullptr, nullptr);
    ios_register(&r.rec, ours, IOS_PAUSABLE);
    ios_poll(0, nullptr); // waiting to read now
    r.rec.flags |= IOS_PAUSED;
    ASSERT_EQ(write(peer, "x", 1), 1);
    for (int i = 0; i < 3; i++) ios_poll(20000, nullptr);
    EXPECT_EQ(r.reads, 0);
    r.rec.flags &= ~IOS_PAUSED;
    ios_poll(100000, nullptr);
    EXPECT_EQ(r.reads, 1);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, QueueHandedOverRightAfterRegistrationIsSent) {
    // As the server link moves a connection's queue to the link's record.
    rec_log r{};
    add_stream(r);
    std::string data = pattern(3000);
    ASSERT_EQ(ios_txq_append(&r.rec.txq, data.data(), data.size()), IOS_OK);
    EXPECT_EQ(pump_to_peer(data.size()), data);
    EXPECT_EQ(r.rec.txq, nullptr);
    ios_close_all(); // records on this stack frame go away now
}

TEST_F(IoLoop, TicksReachEveryRecord) {
    rec_log a{}, b{};
    ios_init(&a.rec, nullptr, nullptr, on_tick);
    ios_init(&b.rec, nullptr, nullptr, on_tick);
    ios_register(&a.rec, -1, IOS_PARKED);
    ios_register(&b.rec, -1, IOS_PARKED);
    ios_tick();
    EXPECT_EQ(a.ticks + b.ticks, 2);
    ios_close_all(); // records on this stack frame go away now
}

TEST(IoSignals, RaisesFromManyThreadsAreNeverLost) {
    for (int round = 0; round < 200; round++) {
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int code = 16; code < 24; code++)
            ts.emplace_back([&go, code] {
                while (!go) {}
                ios_raise_signal(code);
            });
        go = true;
        for (auto& t : ts) t.join();
        ASSERT_EQ(ios_signal_word() & 0x00ff0000u, 0x00ff0000u) << round;
        ios_signal_clear(0x00ff0000u);
    }
}

TEST(IoSignals, PendingMaskPollAndMute) {
    ios_signal_set(16);
    EXPECT_EQ(ios_signal_pending(0), 0u); // not in the default mask
    EXPECT_EQ(ios_signal_pending(1u << 16), 1u << 16);
    ios_signal_set(24);
    EXPECT_EQ(ios_signal_pending(0), 1u << 24);
    uint32_t sig = 0;
    auto t0 = steady_clock::now();
    EXPECT_EQ(ios_poll(2000000, &sig), 1);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(200));
    EXPECT_EQ(sig, (1u << 16) | (1u << 24));
    ios_signal_clear(sig);
    std::thread([] {
        ios_set_signal_mute(true);
        ios_raise_signal(25);
    }).join();
    EXPECT_EQ(ios_signal_word(), 0u);
}

TEST(IoSignals, ARaiseEndsAWaitAtOnce) {
    for (bool with_word : {true, false}) {
        std::thread raiser([] {
            std::this_thread::sleep_for(milliseconds(100));
            ios_raise_signal(24);
        });
        uint32_t sig = 0;
        auto t0 = steady_clock::now();
        int rc = ios_poll(5000000, with_word ? &sig : nullptr);
        auto took = steady_clock::now() - t0;
        raiser.join();
        EXPECT_EQ(rc, with_word ? 1 : 0);
        EXPECT_LT(took, milliseconds(600)); // waits used to notice a raise only once a second
        ios_signal_clear(1u << 24);
    }
}

TEST(IoSignals, TerminateFreezesTheWord) {
    EXPECT_EXIT(
        {
            ios_signal_set(2);
            bool ok = ios_signal_word() == IOS_SIG_TERMINATE;
            ios_signal_set(24);
            ios_signal_clear(IOS_SIG_TERMINATE);
            ok = ok && ios_signal_word() == IOS_SIG_TERMINATE;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(IoSignals, RandomTimeoutStaysUnderItsBound) {
    for (int i = 0; i < 200; i++) {
        timeval tv;
        ios_random_timeout(&tv, 10, 10'000'000);
        EXPECT_GE(tv.tv_sec, 10);
        EXPECT_LT(tv.tv_sec, 20);
        EXPECT_LT(tv.tv_usec, 1000000);
    }
    timeval tv;
    ios_random_timeout(&tv, 3, 0);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);
}
