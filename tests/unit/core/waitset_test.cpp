/*
 * Exercises the wait set the I/O loop fills before each wait. Sockets are added per kind (read,
 * write, except) and event handles once each; ios_collect finishes the set and returns the highest
 * socket; ios_wait blocks until something is ready; the ready queries then answer per socket, kind
 * and handle. Later tests run registered records through ios_dispatch and ios_poll, and check the
 * lazily made recursive lock, the intrusive list, the per-thread trace flag and the do-nothing
 * stubs. The fixture clears the set before each test and afterwards closes all registered records
 * and the event closed by ios_close_wsa_event, so no record on a test's stack outlives it.
 */
#include "core/device.h"
#include "tests/unit/core/capture_log.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A socketpair whose first end is ours (counted on this thread).
struct socket_pair {
    // ours is the end given to the code under test; peer stays a plain descriptor the test writes
    // into to make ours readable. If socketpair fails both stay -1 and the destructor skips them.
    int ours = -1, peer = -1;
    socket_pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            ours = sv[0];
            peer = sv[1];
            socket_transfer_count(ours, 1);
            socket_set_mode(ours, 1, 4096);
        }
    }
    // Tests that hand ours to the loop set it to -1 first, so this destructor never closes a
    // descriptor the loop has already closed.
    ~socket_pair() {
        if (ours >= 0) close(ours);
        if (peer >= 0) close(peer);
    }
};


// rec must stay the first member, so the ios_sock pointer handed to the read callback can be cast
// back to the counted that holds it.
struct counted {
    ios_sock rec;
    int reads = 0;
};
// Counts one call per dispatch, then reads until w32_recv returns 0 or less, so the bytes already
// sent do not leave the socket readable for the next wait.
int count_read(ios_sock* r, int) {
    reinterpret_cast<counted*>(r)->reads++;
    char b[64];
    while (w32_recv(r->socket, b, sizeof b, 0) > 0) {}
    return 0;
}

struct waitset_fixture : testing::Test {
    ios_waitset ws;
    // Each test starts from an empty set, because tests fill ws by hand or through ios_collect.
    void SetUp() override { ios_waitset_clear(&ws); }
    void TearDown() override {
        ios_close_all();
        ios_close_wsa_event();
    }
};
using WaitSet = waitset_fixture;

} // namespace

// a's peer gets one byte, so a.ours is readable; b has no data but room to send, so b.ours is only
// writable.
TEST_F(WaitSet, SocketsByKindAndHandlesReportWhatIsReady) {
    socket_pair a, b;
    ASSERT_EQ(write(a.peer, "x", 1), 1);
    // set_ev is made already signalled and idle_ev is not, so only set_ev can count as a ready
    // handle.
    plat_handle set_ev = plat_event_create(true, true), idle_ev = plat_event_create(true, false);
    ios_waitset_add_read(&ws, a.ours);
    ios_waitset_add_read(&ws, b.ours);
    ios_waitset_add_write(&ws, b.ours);
    ios_waitset_add_except(&ws, a.ours);
    // The return value is the handle's slot: idle_ev takes 0 and set_ev takes 1. Adding set_ev
    // again returns its existing slot 1 and does not use a new one.
    EXPECT_EQ(ios_waitset_add_handle(&ws, idle_ev), 0);
    EXPECT_EQ(ios_waitset_add_handle(&ws, set_ev), 1);
    EXPECT_EQ(ios_waitset_add_handle(&ws, set_ev), 1); // once per set
    // Both sockets are in at least one kind, so the value returned is the larger of the two
    // descriptors.
    EXPECT_EQ(ios_collect(&ws), std::max(a.ours, b.ours));
    timeval tv{1, 0};
    // a readable, b writable, one handle signalled: three items.
    EXPECT_EQ(ios_wait(&ws, &tv), 3);
    // Each row gives a socket, a kind and the readiness expected. a.ours for write and a.peer for
    // read were never added, so they must read 0 whatever the socket's real state.
    struct row {
        int socket, kind, ready;
    } rows[] = {
        {a.ours, IOS_KIND_READ, 1},   {b.ours, IOS_KIND_READ, 0},  {b.ours, IOS_KIND_WRITE, 1},
        {a.ours, IOS_KIND_EXCEPT, 0}, {a.ours, IOS_KIND_WRITE, 0}, {a.peer, IOS_KIND_READ, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(ios_waitset_ready(&ws, r.socket, r.kind), r.ready) << r.socket << " kind " << r.kind;
    // The per-kind helpers must agree with ios_waitset_ready for the same sockets and kinds.
    EXPECT_EQ(ios_waitset_readable(&ws, a.ours), 1);
    EXPECT_EQ(ios_waitset_writable(&ws, b.ours), 1);
    EXPECT_EQ(ios_waitset_excepted(&ws, b.ours), 0);
    EXPECT_EQ(ios_waitset_handle_ready(&ws, set_ev), 1);
    EXPECT_EQ(ios_waitset_handle_ready(&ws, idle_ev), 0);
    // No IPC endpoint was added to this set, so IPC readiness is 0.
    EXPECT_EQ(ios_waitset_ipc_ready(&ws), 0);

    // The next pass waits only for what its own set holds: the idle event.
    ios_waitset_clear(&ws);
    ios_waitset_add_handle(&ws, idle_ev);
    ios_collect(&ws);
    timeval none{0, 0};
    // A zero timeout only polls. idle_ev is unsignalled and set_ev is no longer in the set, so
    // nothing is ready and the result is 0.
    EXPECT_EQ(ios_wait(&ws, &none), 0);
    plat_handle_close(set_ev);
    plat_handle_close(idle_ev);
}

TEST_F(WaitSet, LimitsOfSocketsAndHandles) {
    capture_log cap;
    // Adds IOS_MAX_SOCKETS + 1 descriptors starting at 1000. The last one is refused with a log
    // line, so count stops at IOS_MAX_SOCKETS and highest is the last accepted: 1000 +
    // IOS_MAX_SOCKETS - 1.
    for (int s = 1000; s < 1000 + IOS_MAX_SOCKETS + 1; s++) ios_waitset_add_read(&ws, s);
    // Each value is bit 40 with the index added, so all are distinct. Each call returns its slot i
    // until the table is full, and then the next call returns -1.
    for (int i = 0; i < IOS_MAX_HANDLES; i++) EXPECT_EQ(ios_waitset_add_handle(&ws, plat_handle{1} << 40 | i), i);
    EXPECT_EQ(ios_waitset_add_handle(&ws, plat_handle{1} << 41), -1);
    const std::string log = cap.done();
    EXPECT_EQ(ws.sets[IOS_KIND_READ].count, IOS_MAX_SOCKETS);
    EXPECT_EQ(ws.highest, 1000 + IOS_MAX_SOCKETS - 1);
    EXPECT_NE(log.find("No space for socket in FD_SET"), std::string::npos);
    EXPECT_NE(log.find("No space for handle in wait set"), std::string::npos);
    ios_waitset_clear(&ws); // none of them is waited for
}

// A 20 ms wait (seconds, microseconds) on an idle socket times out with 0. After the signal is
// set, the next wait returns -1 even though its limit is 30 s.
TEST_F(WaitSet, WaitEndsOnTimeOutAndOnASignal) {
    socket_pair a;
    ios_waitset_add_read(&ws, a.ours);
    ios_collect(&ws);
    timeval tv{0, 20000};
    EXPECT_EQ(ios_wait(&ws, &tv), 0);
    // ios_signal_reset at the end clears this, so waits in later tests are not cut short.
    ios_signal_set(24);
    timeval forever_enough{30, 0};
    errno = 0;
    EXPECT_EQ(ios_wait(&ws, &forever_enough), -1);
    EXPECT_EQ(errno, 4);
    ios_signal_reset();
}

// ios_waitset_add_ipc returns the endpoint's slot while the endpoint is open, and -1 once
// ipc_close_all has closed it.
TEST_F(WaitSet, EndpointIsAHandleOfTheSet) {
    ASSERT_GE(ipc_reopen(), 0);
    EXPECT_GE(ios_waitset_add_ipc(&ws), 0);
    ios_collect(&ws);
    const uint32_t own = ipc_own_id();
    // The other thread is joined before the wait, so the message is already queued when ios_wait
    // starts and exactly one item is ready.
    std::thread([own] { ipc_send_to(own, 7, "hi", 2); }).join();
    timeval tv{5, 0};
    EXPECT_EQ(ios_wait(&ws, &tv), 1);
    EXPECT_EQ(ios_waitset_ipc_ready(&ws), 1);
    ios_drain_ipc();
    ipc_close_all();
    ios_waitset_clear(&ws);
    EXPECT_EQ(ios_waitset_add_ipc(&ws), -1); // closed: nothing to add
}

TEST_F(WaitSet, DispatchServesOnlyTheReadyCountInRegistryOrder) {
    socket_pair p1, p2;
    counted r1{}, r2{};
    ios_init(&r1.rec, count_read, nullptr, nullptr);
    ios_init(&r2.rec, count_read, nullptr, nullptr);
    ios_register(&r1.rec, p1.ours, IOS_READER);
    ios_register(&r2.rec, p2.ours, IOS_READER); // newer: served first
    p1.ours = p2.ours = -1;                     // the loop closes them
    ASSERT_EQ(write(p1.peer, "a", 1), 1);
    ASSERT_EQ(write(p2.peer, "b", 1), 1);
    // Nothing was added by hand, yet the wait finds two ready items, so ios_collect fills the set
    // from the registered readers.
    ios_collect(&ws);
    timeval tv{1, 0};
    int ready = ios_wait(&ws, &tv);
    ASSERT_EQ(ready, 2);
    EXPECT_EQ(ios_waitset_readable(&ws, r1.rec.socket), 1);
    // one is the budget of ready items: ios_dispatch serves at most that many and counts it down.
    // So only r2, the newer record, is served and one ends at 0.
    int one = 1;
    EXPECT_EQ(ios_dispatch(&one, &ws), 0);
    EXPECT_EQ(one, 0);
    EXPECT_EQ(r2.reads, 1);
    EXPECT_EQ(r1.reads, 0);
    // Not served, still ready: the next pass takes it.
    ios_poll(1000000, nullptr);
    EXPECT_EQ(r1.reads, 1);
    EXPECT_EQ(r2.reads, 1);
    ios_close_all(); // records on this stack frame go away now
}

// One pass runs first, so ios_close_wsa_event has something to close. Closing it twice must do
// nothing, and a later ios_poll must still serve the reader exactly once when its peer writes.
TEST_F(WaitSet, ClosingTheThreadsLastingSetKeepsRecordsServed) {
    socket_pair p;
    counted r{};
    ios_init(&r.rec, count_read, nullptr, nullptr);
    ios_register(&r.rec, p.ours, IOS_READER);
    p.ours = -1;
    ios_poll(0, nullptr);
    ios_close_wsa_event();
    ios_close_wsa_event(); // closed already: nothing
    ASSERT_EQ(write(p.peer, "a", 1), 1);
    ios_poll(1000000, nullptr);
    EXPECT_EQ(r.reads, 1);
    ios_close_all();
}

// Eight threads start together on go, and each takes the lock twice 1000 times. The counter
// reaches exactly 8 * 1000 = 8000 only if every increment ran under the lock, and the lock's state
// ends at 2 however the first users raced.
TEST(IoLazyLock, FirstUsersRaceAndOneMakesTheLock) {
    static ios_lazy_lock lock; // zero state, as a module's lock starts
    long counter = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            // Spin until every thread exists, so the first ios_lock calls really race on the
            // zeroed lock.
            while (!go) {}
            for (int i = 0; i < 1000; i++) {
                ios_lock(&lock);
                ios_lock(&lock); // recursive, as a critical section
                counter++;
                ios_unlock(&lock);
                ios_unlock(&lock);
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(lock.state.load(), 2);
}

// The list is circular around a sentinel head. Inserting at the head reverses the order, so a, b,
// c come out as c b a, and head.prev is the first node inserted.
TEST(IoList, InsertAtHeadRemoveAndPoison) {
    ios_list head, a, b, c;
    ios_list_init(&head);
    EXPECT_TRUE(ios_list_empty(&head));
    ios_list_insert_head(&head, &a);
    ios_list_insert_head(&head, &b);
    ios_list_insert_head(&head, &c); // head: c b a
    std::vector<ios_list*> order;
    for (ios_list* n = head.next; n != &head; n = n->next) order.push_back(n);
    EXPECT_EQ(order, (std::vector<ios_list*>{&c, &b, &a}));
    EXPECT_EQ(head.prev, &a);
    // Removing relinks c and a directly and points b's links at b itself.
    ios_list_remove(&b);
    EXPECT_EQ(c.next, &a);
    EXPECT_EQ(a.prev, &c);
    EXPECT_EQ(b.next, &b); // a removed node stands alone
    // a is unlinked, but its links are filled with the two poison constants and do not point at a
    // itself.
    ios_list_remove_poison(&a);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.next), IOS_LIST_POISON_NEXT);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.prev), IOS_LIST_POISON_PREV);
    EXPECT_EQ(head.prev, &c);
    ios_list_remove(&c);
    EXPECT_TRUE(ios_list_empty(&head));
}

// The flag set here reads false on a new thread. While it is on, adding a socket logs the
// descriptor and a kind letter; after it is turned off, no line appears.
TEST_F(WaitSet, TraceFlagIsPerThreadAndLogsTheSet) {
    capture_log cap;
    ios_set_trace(true);
    bool other = true;
    std::thread([&] { other = ios_trace(); }).join();
    ios_waitset_add_write(&ws, 5);
    ios_set_trace(false);
    ios_waitset_add_read(&ws, 6);
    const std::string log = cap.done();
    EXPECT_FALSE(other);
    EXPECT_NE(log.find("ios wait set: 5 w"), std::string::npos);
    EXPECT_EQ(log.find("ios wait set: 6 r"), std::string::npos);
    ios_waitset_clear(&ws);
}

// The empty trace hook and the offered stubs: the stubs that answer give 1,
// and none of them logs or touches the record or the error values.
TEST_F(WaitSet, TraceHookAndStubsDoNothing) {
    // rec is zeroed, then set up with no callbacks. The byte copy in before lets the test show
    // that no stub writes to it.
    ios_sock rec{};
    ios_init(&rec, nullptr, nullptr, nullptr);
    const ios_sock before = rec;
    capture_log cap;
    // errno and the platform last error get distinct nonzero values, so a stub that changed either
    // one would show.
    errno = 42;
    plat_set_last_error(10035);
    trace_nop(IOS_TRACE_LEVEL, &rec, "ios wait set: %d %c", nullptr);
    trace_nop(0, nullptr, nullptr, "text");
    struct {
        const char* name;
        int result;
    } rows[] = {{"yes", ios_stub_yes()}, {"yes for a record", ios_stub_yes_for(&rec)}};
    for (const auto& r : rows) EXPECT_EQ(r.result, 1) << r.name;
    ios_stub_nothing();
    ios_stub_nothing_for(&rec);
    EXPECT_EQ(errno, 42);
    EXPECT_EQ(plat_last_error(), 10035);
    EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0);
    EXPECT_EQ(cap.done(), "");
}
