// The waiting receive of readers that own their thread: what it returns with
// and without an IPC endpoint, and which signals end its wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "core/ipc.h"
#include "core/signal_word.h"
#include "link_env.h"
#include "serverlink/transport.h"

namespace {

// Signal numbers as ios_signal_set takes them: 15 and 24 end a waiting read, 25 does not.
constexpr int SIG_TERMINATE = 15;
constexpr int SIG_SUSPEND = 24;
constexpr int SIG_REPOLL = 25;

enum class Peer { writes_first, writes_later, closes, silent };

class NetRead : public LinkEnv {
 protected:
    int peer = -1;
    std::unique_ptr<ks_transport> t = std::make_unique<ks_transport>();

    void SetUp() override {
        LinkEnv::SetUp();
        // make_unique value-initialises the transport, so the socket would read as 0; -1 keeps
        // close_pair from closing descriptor 0.
        t->ios.socket = -1;
        // The letter shows up in error logs as "Socket A<descriptor>".
        t->letter = 'A';
        fresh_pair();
    }
    void TearDown() override {
        // Pending signals, the IPC endpoint and the own id are all reset so the next test starts
        // without an endpoint.
        ios_signal_reset();
        ipc_close();
        ipc_set_own_id(0);
        close_pair();
        LinkEnv::TearDown();
    }
    void close_pair() {
        if (t->ios.socket >= 0) close(int(t->ios.socket));
        if (peer >= 0) close(peer);
        t->ios.socket = -1;
        peer = -1;
    }
    void fresh_pair() {
        close_pair();
        int sv[2];
        // Both ends are non-blocking, so any waiting has to come from ks_net_read itself.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        t->ios.socket = sv[0];
        peer = sv[1];
        // A signal raised for an earlier case must not end this read.
        ios_signal_reset();
    }
    static void with_endpoint() {
        // An own id has to be set before ipc_open; ASSERT here returns only from this helper.
        ipc_set_own_id(0xff7e0001);
        ASSERT_GE(ipc_open(), 0);
    }
    // Reads once with the peer acting as asked (a later write comes from a
    // thread of its own while the read waits, or before it: either way the
    // same answer is due).
    int read(Peer p, std::string* got) {
        const std::string text = "HTTP/1.1 200 OK\r\n";
        if (p == Peer::writes_first) {
            EXPECT_EQ(write(peer, text.data(), text.size()), ssize_t(text.size()));
        }
        if (p == Peer::closes) {
            // Closing the peer before the read gives result 0 with no bytes: end of stream.
            close(peer);
            peer = -1;
        }
        std::thread later;
        if (p == Peer::writes_later) {
            // The thread captures by reference and is joined only after the read returns.
            later = std::thread([&] { EXPECT_EQ(write(peer, text.data(), text.size()), ssize_t(text.size())); });
        }
        char buf[64];
        size_t n = sizeof buf;
        int r = ks_net_read(t.get(), buf, &n);
        if (later.joinable()) later.join();
        // Bytes are kept only on result 0; any other result leaves got empty.
        got->assign(buf, r == 0 ? n : 0);
        return r;
    }
};

TEST_F(NetRead, WithAnEndpoint) {
    with_endpoint();
    struct Case {
        const char* name;
        Peer peer;
        int signal;  // raised before the read, 0 none
        int result;
        bool data;
    } cases[] = {
        {"bytes waiting", Peer::writes_first, 0, 0, true},
        {"bytes during the wait", Peer::writes_later, 0, 0, true},
        {"another signal pending does not end the wait", Peer::writes_later, SIG_REPOLL, 0, true},
        {"terminate", Peer::silent, SIG_TERMINATE, KS_READ_INTERRUPTED, false},
        {"suspend", Peer::silent, SIG_SUSPEND, KS_READ_INTERRUPTED, false},
        {"end of stream", Peer::closes, 0, 0, false},
    };
    for (const Case& c : cases) {
        fresh_pair();
        // The signal is raised before the read starts, so it is already pending when the wait
        // begins.
        if (c.signal) ios_signal_set(c.signal);
        std::string got;
        EXPECT_EQ(read(c.peer, &got), c.result) << c.name;
        EXPECT_EQ(got, c.data ? "HTTP/1.1 200 OK\r\n" : "") << c.name;
    }
}

TEST_F(NetRead, WithoutAnEndpointTheReceiveBlocksAndTheSocketStaysNonBlocking) {
    std::string got;
    EXPECT_EQ(read(Peer::writes_later, &got), 0);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n");
    // The receive waited for the later write, yet the socket's O_NONBLOCK flag is unchanged.
    EXPECT_TRUE(fcntl(int(t->ios.socket), F_GETFL) & O_NONBLOCK);
}

TEST_F(NetRead, ErrorsAreLoggedByTheWayOfReading) {
    // A stream socket that was never connected fails its receive.
    for (bool endpoint : {true, false}) {
        if (endpoint) with_endpoint();
        close_pair();
        // An unconnected stream socket, so its receive fails and ks_net_read returns 1.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        t->ios.socket = s;
        char buf[8];
        size_t n = sizeof buf;
        EXPECT_EQ(ks_net_read(t.get(), buf, &n), 1);
        const std::string want = std::string("Socket A") + std::to_string(s) + (endpoint ? " nb read" : " read") +
                                 " error: err=";
        EXPECT_TRUE(logged(want)) << want;
        // Each pass ends with no endpoint, so the false pass runs the path without one.
        ipc_close();
        ipc_set_own_id(0);
    }
}

}  // namespace
