/*
 * Exercises the in-process message layer: endpoints keyed by a 32-bit id, typed messages sent
 * between threads, replies, filtered waits and draining. Most tests start a loop_thread that takes
 * a fixed id, installs handlers and polls the event loop, while the test thread opens its own
 * endpoint through client_endpoint, sends to it and waits with ipc_recv for a reply type. Handler
 * results reach the test thread through the atomics in the anonymous namespace, so each test
 * resets them before starting its server. Waits for a handler are bounded by 500 sleeps of two
 * milliseconds.
 */
#include "core/hooks.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/endpoint.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

// A thread with a fixed endpoint id running the event loop; `setup` installs
// its handlers.
struct loop_thread {
    // stop ends the poll loop from the destructor; ready keeps the constructor from returning
    // until setup has installed the handlers, so a send made right after construction already
    // finds them.
    std::atomic<bool> stop{false}, ready{false};
    std::thread t;
    loop_thread(uint32_t id, std::function<void()> setup) {
        t = std::thread([this, id, setup] {
            // The id must be set before ipc_reopen so the endpoint opens under the fixed id the
            // tests send to.
            ipc_set_own_id(id);
            ASSERT_GE(ipc_reopen(), 0);
            setup();
            ready = true;
            while (!stop) ios_poll(50000, nullptr);
            ipc_close_all();
        });
        while (!ready) std::this_thread::sleep_for(milliseconds(1));
    }
    // Setting stop before join lets the thread leave its loop after at most one more poll period,
    // and it closes its own endpoints before exiting.
    ~loop_thread() {
        stop = true;
        t.join();
    }
};

struct client_endpoint {
    // Gives the test thread an endpoint for the scope of one test so replies have somewhere to
    // arrive.
    client_endpoint() { ipc_open(); }
    ~client_endpoint() { ipc_close_all(); }
};

// CPU time used by the calling thread in milliseconds; for example 1 s and 500000 ns give 1000.5.
// Comparing it with wall time tells a sleeping wait from a spinning one.
double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Written by handlers on the server thread and read by the test thread. g_payload is not atomic;
// it is read only after the reply arrives, and the handler fills it before sending that reply.
std::atomic<int> g_count{0};
std::atomic<size_t> g_len{0};
std::atomic<uint32_t> g_sender{0};
std::vector<unsigned char> g_payload;

} // namespace

TEST(Ipc, RequestGetsReplyAndPayloadLimitsHold) {
    g_len = 0;
    loop_thread srv(0xfe000001, [] {
        ipc_set_handler(9, [](const void* d, size_t len) {
            g_payload.assign(static_cast<const unsigned char*>(d), static_cast<const unsigned char*>(d) + len);
            g_len = len;
            // Destination 0 answers the last sender. The reply type 137 is the request type 9 with
            // bit 0x80 set.
            ipc_send(0, 137, "8bytes!!", 8);
        });
    });
    client_endpoint me;
    std::vector<unsigned char> big(4096);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<unsigned char>(i * 7);
    // A 4096-byte payload is accepted whole, while 4097 bytes are refused below, so 4096 is the
    // largest payload.
    EXPECT_EQ(ipc_send(0xfe000001, 9, big.data(), 4096), 4096);
    char reply[16] = {};
    EXPECT_EQ(ipc_recv(137, reply, sizeof reply, 5000), 8);
    EXPECT_EQ(std::string(reply, 8), "8bytes!!");
    EXPECT_EQ(ipc_last_sender(), 0xfe000001u);
    EXPECT_EQ(ipc_last_type(), 137u);
    EXPECT_EQ(g_len.load(), 4096u);
    EXPECT_EQ(g_payload, big);
    big.push_back(0);
    EXPECT_EQ(ipc_send(0xfe000001, 9, big.data(), 4097), -1);
    // The refused send delivered nothing, so no reply comes and the wait ends with -2 after 300
    // ms.
    EXPECT_EQ(ipc_recv(137, reply, sizeof reply, 300), -2); // nothing was sent
    EXPECT_EQ(ipc_send(0xfe0000ff, 9, "x", 1), -1);          // no such endpoint
}

TEST(Ipc, DefaultReplyAndRepliesAreNeverDispatched) {
    g_count = 0;
    loop_thread srv(IPC_ID_ZID, [] {
        // Types without a handler get an empty reply from ipc_reply_empty: request type 4 comes
        // back as 132, which is 4 with bit 0x80 set.
        ipc_set_default_handler(ipc_reply_empty);
        ipc_set_handler(5, [](const void*, size_t) { g_count++; });
    });
    client_endpoint me;
    EXPECT_EQ(ipc_send(IPC_ID_ZID, 4, nullptr, 0), 0);
    char buf[8];
    // Filter 0xff accepts a message of any type.
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, 5000), 0);
    EXPECT_EQ(ipc_last_type(), 132u);
    // 0x85 carries the reply bit, so it is neither dispatched nor answered by the default handler.
    // Type 5 then reaches its handler exactly once.
    ipc_send(IPC_ID_ZID, 0x85, "r", 1);
    ipc_send(IPC_ID_ZID, 5, "s", 1);
    for (int i = 0; i < 500 && g_count == 0; i++) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(g_count.load(), 1);
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, 200), -2); // no reply to the reply
}

TEST(Ipc, SendToSelfNestsThreeLevelsAndKeepsTheLastSender) {
    static int depth_seen, refused;
    static uint32_t replied_to;
    depth_seen = refused = 0;
    g_sender = 0;
    loop_thread srv(0xfe000002, [] {
        ipc_set_handler(7, [](const void*, size_t) {
            depth_seen++;
            // Counts a refused send only when it was the nested send of type 7; the log check
            // below expects exactly one refusal after three levels.
            if (ipc_send(0, 7, nullptr, 0) < 0 && ipc_last_type() == 7) refused++;
        });
        ipc_set_handler(8, [](const void*, size_t) {
            ipc_send_to(0xfe000002, 7, nullptr, 0); // last sender is this thread now
            // Inside the nested handlers the sender is this thread, so their sends to 0 come back
            // here. Once ipc_send_to returns, the last sender is the client again, which the test
            // checks against its own id.
            replied_to = ipc_last_sender();
            ipc_send(0, 136, "ok", 2);
        });
    });
    client_endpoint me;
    testing::internal::CaptureStderr();
    // A high debug level plus console echo make the loop-detection line reach stderr, where it is
    // captured; both values are restored before the capture is read.
    int saved = log_debug_level, echo = log_console_echo;
    log_debug_level = 7;
    log_console_echo = 100;
    ipc_send(0xfe000002, 8, nullptr, 0);
    char buf[4];
    EXPECT_EQ(ipc_recv(136, buf, sizeof buf, 5000), 2);
    log_debug_level = saved;
    log_console_echo = echo;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(depth_seen, 3);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(replied_to, ipc_own_id());
    EXPECT_NE(err.find("IPC2[fe000002]: Loop detected while sending 7:0 to self"), std::string::npos) << err;
}

TEST(Ipc, FilteredWaitSleepsKeepsOtherTypesAndTimesOut) {
    client_endpoint me;
    const uint32_t self = ipc_own_id();
    // Twenty type-0 messages arrive 40 ms apart during the 1200 ms wait for type 137. None of them
    // matches the filter, so they must stay queued and must not end the wait.
    std::thread noise([self] {
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(milliseconds(40));
            ipc_send(self, 0, "noise", 5);
        }
    });
    double cpu0 = thread_cpu_ms();
    auto t0 = steady_clock::now();
    char buf[8];
    EXPECT_EQ(ipc_recv(137, buf, sizeof buf, 1200), -2);
    auto took = steady_clock::now() - t0;
    double cpu = thread_cpu_ms() - cpu0;
    noise.join();
    // At least 1150 of the 1200 ms must pass; the 2500 ms ceiling leaves room for scheduling
    // delays.
    EXPECT_GE(took, milliseconds(1150));
    EXPECT_LT(took, milliseconds(2500));
    EXPECT_LT(cpu, 100.0) << "the wait must sleep, not spin";
    static int texts;
    texts = 0;
    // The handler is installed only after the wait, so the 20 noise messages can reach it only if
    // the filtered wait left them queued; ios_drain_ipc then dispatches them.
    ipc_set_handler(0, [](const void* d, size_t len) { texts += len == 5 && memcmp(d, "noise", 5) == 0; });
    ios_drain_ipc();
    EXPECT_EQ(texts, 20); // none of them was lost
}

TEST(Ipc, ShortBufferCutsAndShortMessageIsSkipped) {
    client_endpoint me;
    char name[64];
    // Posting raw bytes to the endpoint's platform name skips ipc_send, so the three bytes carry
    // no message header.
    snprintf(name, sizeof name, "\\\\.\\mailslot\\quorvel\\%08x", ipc_own_id());
    EXPECT_EQ(plat_endpoint_post(name, "abc", 3), 3); // shorter than a header
    uint32_t self = ipc_own_id();
    // A thread without an endpoint sends a 12-byte payload to this endpoint.
    std::thread([self] { ipc_send(self, 2, "long payload", 12); }).join();
    char buf[3];
    // The first call returns -1. The second returns only the first three bytes of the 12-byte
    // payload, which fit the buffer. With timeout -1 the last call returns -2 at once, so nothing
    // else was queued.
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, 1000), -1);
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, 1000), 3);
    EXPECT_EQ(memcmp(buf, "lon", 3), 0);
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, -1), -2);
}

// ipc_drain dispatches, without waiting, every message already received:
// in order, each to the handler of its type (the default handler for a type
// without one) with its sender as the last sender; a message shorter than
// its header is passed over and a reply is never dispatched. A message that
// arrives while it drains waits for the next drain.
TEST(Ipc, DrainDispatchesEveryMessageAlreadyReceived) {
    static std::vector<std::string> got;
    got.clear();
    client_endpoint me;
    const uint32_t self = ipc_own_id();
    auto note = [](const char* kind, const void* d, size_t len) {
        got.push_back(std::string(kind) + " " + std::string(static_cast<const char*>(d), len) + " " +
                      std::to_string(ipc_last_sender()));
    };
    // Handlers here are captureless lambdas, and a captureless lambda cannot use the local note
    // without capturing it, so note is reached through this static pointer.
    static void (*record)(const char*, const void*, size_t);
    record = note;
    ipc_set_handler(3, [](const void* d, size_t len) { record("3", d, len); });
    ipc_set_handler(7, [](const void* d, size_t len) {
        record("7", d, len);
        // Another thread posts while the drain is under way.
        uint32_t self = ipc_own_id();
        // Only the 3-byte message posts, so the late message cannot post again when it is
        // dispatched.
        if (len == 3) std::thread([self] { ipc_send(self, 7, "late", 4); }).join();
    });
    ipc_set_default_handler([](const void* d, size_t len) { record("default", d, len); });
    uint32_t sender = 0;
    std::thread([self, &sender] {
        // For a sender without an endpoint, ipc_last_sender reports this platform thread id, so
        // the expected strings end with it.
        sender = plat_thread_id();
        char name[64];
        snprintf(name, sizeof name, "\\\\.\\mailslot\\quorvel\\%08x", self);
        ipc_send(self, 3, "a", 1);
        plat_endpoint_post(name, "abc", 3);  // shorter than a header
        ipc_send(self, 0x85, "r", 1);
        ipc_send(self, 7, "bbb", 3);
        ipc_send(self, 9, "d", 1);
    }).join();
    ipc_drain();
    const std::string from = " " + std::to_string(sender);
    // The headerless post and the 0x85 reply are passed over, and type 9 goes to the default
    // handler. The late post is not in this first drain.
    EXPECT_EQ(got, (std::vector<std::string>{"3 a" + from, "7 bbb" + from, "default d" + from}));
    ipc_drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].rfind("7 late ", 0), 0u);
    ipc_drain();  // nothing left: returns at once
    EXPECT_EQ(got.size(), 4u);
    char buf[8];
    EXPECT_EQ(ipc_recv(0xff, buf, sizeof buf, -1), -2);
    // Removes the default handler so it does not outlast this test.
    ipc_set_default_handler(nullptr);
}

TEST(Ipc, SenderWithoutEndpointCarriesItsThreadId) {
    g_sender = 0;
    g_count = 0;
    loop_thread srv(0xfe000003, [] {
        ipc_set_handler(1, [](const void*, size_t) {
            g_sender = ipc_last_sender();
            g_count++;
        });
    });
    uint32_t tid = 0;
    std::thread([&] {
        tid = plat_thread_id();
        EXPECT_EQ(ipc_send(0xfe000003, 1, "h", 1), 1);
        // The endpoint opened only for the send is closed again, so this thread has no read event
        // afterwards.
        EXPECT_EQ(ipc_read_event(), PLAT_INVALID_HANDLE); // the temporary endpoint is gone again
    }).join();
    for (int i = 0; i < 500 && g_count == 0; i++) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(g_sender.load(), tid);
}

TEST(Ipc, BrowserSessionEventsReachTheServerLinkThread) {
    static std::vector<std::string> events;
    static std::vector<uint32_t> threads;
    events.clear();
    threads.clear();
    // Records each event in arrival order, together with the endpoint id of the thread that
    // delivered it; the last check needs every id to be the server's.
    core_hooks.browser_session_event = [](int code, const void* d, size_t len) {
        events.push_back(std::to_string(code) + ":" + (d ? std::string(static_cast<const char*>(d), len) : "null") +
                         ":" + std::to_string(len));
        threads.push_back(ipc_own_id());
    };
    g_count = 0;
    {
        // The inner scope stops and joins the server before the hook is cleared and the plain
        // vectors are read.
        loop_thread srv(IPC_ID_ZID, [] {
            ipc_set_handler(10, [](const void* d, size_t len) {
                browser_session_msg(d, len);
                g_count++;
            });
            ipc_set_handler(11, [](const void*, size_t) { browser_session_post(7, "direct", 6); });
        });
        browser_session_post(3, "srv", 3);
        // A null payload reaches the hook as null with length 0.
        browser_session_post(4, nullptr, 0);
        ipc_send(IPC_ID_ZID, 11, nullptr, 0);
        // Waits until two type-10 messages have been handled and all three events have been
        // recorded.
        for (int i = 0; i < 500 && (g_count < 2 || events.size() < 3); i++) std::this_thread::sleep_for(milliseconds(2));
    }
    core_hooks.browser_session_event = nullptr;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "3:srv:3");
    EXPECT_EQ(events[1], "4:null:0");
    EXPECT_EQ(events[2], "7:direct:6");
    for (auto t : threads) EXPECT_EQ(t, IPC_ID_ZID);
}

TEST(Ipc, EndpointsAreNotReachableFromOutside) {
    client_endpoint me;
    // The endpoint exists, yet none of the names checked below points to it.
    ASSERT_GE(ipc_read_event(), 0);
    // No socket of any kind names an endpoint: nothing another process could
    // connect or send to.
    FILE* f = fopen("/proc/net/unix", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    while (fgets(line, sizeof line, f)) EXPECT_EQ(strstr(line, "quorvel"), nullptr) << line;
    fclose(f);
    char name[64];
    snprintf(name, sizeof name, "\\\\.\\mailslot\\quorvel\\%08x", ipc_own_id());
    // The platform name of the endpoint is not a path in the file system.
    EXPECT_EQ(access(name, F_OK), -1);
}
