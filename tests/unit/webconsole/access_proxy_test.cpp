// The browser-access proxy without a server: port requests as they travel,
// requests before the server accepted the module, idle ports under a tick
// driven by the test, and status requests from another thread's endpoint.
#include "webconsole/access_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ipc.h"
#include "core/log.h"
#include "core/loop.h"
#include "crypto/aes.h"
#include "platform/clock.h"
#include "serverlink/conn.h"
#include "serverlink/session.h"
#include "serverlink/zid.h"
#include "tests/support/ram_log.h"
#include "webconsole/access_proxy_internal.h"

namespace {

struct parse_case {
    std::vector<uint8_t> bytes;
    int kind;
    uint8_t flags;
};

TEST(AccessProxyRequest, ParsesWhatTheWssSends) {
    const uint8_t open[16] = {1, 0, 0x1f, 0x90, 10, 0, 0, 5};
    const parse_case cases[] = {
        {{'X'}, PROXY_REQ_CLOSE_ALL, 0},
        {{open, open + 16}, PROXY_REQ_OPEN, 1},
        {{3, 0, 0x1f, 0x90, 10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, PROXY_REQ_OPEN, 3},
        {{2, 0, 0x1f, 0x90, 10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, PROXY_REQ_CLOSE, 2},
        {{open, open + 15}, PROXY_REQ_BAD, 0},
        {{'Y'}, PROXY_REQ_BAD, 0},
        {{}, PROXY_REQ_BAD, 0},
    };
    for (const parse_case& c : cases) {
        proxy_request r = {};
        ASSERT_EQ(access_proxy_parse(c.bytes.data(), c.bytes.size(), &r), c.kind);
        if (c.kind != PROXY_REQ_OPEN && c.kind != PROXY_REQ_CLOSE) continue;
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(ntohs(r.port), 8080);
        EXPECT_EQ(r.address, inet_addr("10.0.0.5"));
        uint8_t again[PROXY_REQUEST_SIZE];
        access_proxy_encode(r, again);
        EXPECT_EQ(memcmp(again, c.bytes.data(), PROXY_REQUEST_SIZE), 0);
    }
}

bool connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

struct AccessProxy : testing::Test {
    void SetUp() override {
        ks_link()->link_flags = 2;
        nppx_start();
        ASSERT_EQ(access_proxy_state(), PROXY_ATTACHED);
    }
    void TearDown() override {
        KsWebProxyDeinitialize();
        ks_link()->link_flags = 0;
    }
    void accept_module(int code) {
        ks_zid_module* m = proxy_current()->module;
        m->provider->ack(m, -1, code, nullptr);
    }
    // The local port of an open request; 0 when the answer is zeros.
    uint16_t open_port(uint8_t flags, uint16_t target_port) {
        proxy_request r = {uint8_t(PROXY_OPEN | flags), htons(target_port), inet_addr("10.0.0.5")};
        uint8_t req[PROXY_REQUEST_SIZE], answer[PROXY_ANSWER_SIZE];
        access_proxy_encode(r, req);
        EXPECT_TRUE(proxy_serve_request(req, sizeof req, answer));
        uint16_t port;
        memcpy(&port, answer + 4, 2);
        uint32_t addr;
        memcpy(&addr, answer, 4);
        EXPECT_EQ(addr, port ? htonl(INADDR_LOOPBACK) : 0u);
        return ntohs(port);
    }
};

TEST_F(AccessProxy, RequestsBeforeTheServerAcceptedAreAnsweredWithZeros) {
    EXPECT_EQ(open_port(0, 80), 0);
    accept_module(4);
    EXPECT_EQ(access_proxy_state(), PROXY_REFUSED);
    EXPECT_EQ(open_port(0, 80), 0);
    accept_module(0);
    EXPECT_EQ(access_proxy_state(), PROXY_ACCEPTED);
    EXPECT_NE(open_port(0, 80), 0);
}

TEST_F(AccessProxy, MarkedPortsIdleOutAfter40SecondsOthersAfter600) {
    accept_module(0);
    uint16_t marked = open_port(PROXY_MARKED, 5900), plain = open_port(0, 80);
    ASSERT_TRUE(marked && plain);
    int seconds = 0;
    auto run_until = [&](int until) {
        for (; seconds < until; seconds += PROXY_TICK_SECONDS) nppx_tick();
    };
    run_until(PROXY_MARKED_IDLE_LIMIT - PROXY_TICK_SECONDS);
    EXPECT_TRUE(connects(marked));
    run_until(PROXY_MARKED_IDLE_LIMIT);
    EXPECT_FALSE(connects(marked));
    run_until(PROXY_IDLE_LIMIT - PROXY_TICK_SECONDS);
    EXPECT_TRUE(connects(plain));
    run_until(PROXY_IDLE_LIMIT);
    EXPECT_FALSE(connects(plain));
}

// What the module tells the server: the device's name, "NP Proxy", the
// texts that let it take part in heartbeats, its identity as the one UI
// entry, and its status.
TEST_F(AccessProxy, TheModuleAnnouncesItselfAndTakesPartInHeartbeats) {
    ks_zid_module* m = proxy_current()->module;
    const ks_agent_ops* ops = m->ops;
    char text[256] = "";
    ASSERT_TRUE(ops->description);
    EXPECT_EQ(ops->description(m, text), 0);
    EXPECT_STREQ(text, "NP Proxy");
    ASSERT_TRUE(ops->name);
    EXPECT_STREQ(ops->command_marker, "1");
    EXPECT_STREQ(ops->heartbeat_text, "1");
    ASSERT_TRUE(ops->ui_entry);
    char entry[64];
    size_t size = sizeof entry;
    EXPECT_EQ(ops->ui_entry(m, 0, entry, &size), 0);
    EXPECT_EQ(std::string(entry, size), "qapg:w2164_26094");
    size = sizeof entry;
    EXPECT_EQ(ops->ui_entry(m, 1, entry, &size), KS_REFUSED);
    uint16_t value = 7;
    ASSERT_TRUE(ops->value);
    EXPECT_EQ(ops->value(m, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ops->value(m, nullptr), 0);  // the server's value notice
    EXPECT_EQ(ops->after_action(m), 0);
    char info[2048];
    size = sizeof info;
    EXPECT_EQ(ops->info(m, info, &size), 0);
    EXPECT_EQ(std::string(info, size).rfind("product=NP Proxy Relay\nuptime=", 0), 0u);
    EXPECT_EQ(ops->read(m, "x", 0), KS_REFUSED);
    // No service on offer, and no channel the server could open.
    const char* group[9] = {};
    EXPECT_EQ(m->provider->ui_group(m, 0, group, 1), KS_REFUSED);
    int slot = -1, c = 0, d = 0;
    EXPECT_EQ(m->provider->open_mode1(m, "http", &slot, &c, &d), KS_REFUSED);
}

TEST_F(AccessProxy, SlotsOutsideTheTableAreRefused) {
    ks_zid_module* m = proxy_current()->module;
    const uint8_t byte = 'x';
    for (int slot : {-2, -100, PROXY_SLOTS, 255}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(m->provider->ack(m, slot, 0, nullptr), slot < 0 ? 0 : KS_REFUSED);
        EXPECT_EQ(m->provider->control(m, slot, 1, nullptr), KS_REFUSED);
        EXPECT_EQ(m->provider->deliver(m, slot, &byte, 1), KS_REFUSED);
        m->provider->close(m, slot);
    }
    // A free slot waits for no acknowledgement, and has no socket: data for
    // it is a write that fails (15), not a slot refused.
    EXPECT_EQ(m->provider->ack(m, 0, 0, nullptr), KS_REFUSED);
    EXPECT_EQ(m->provider->deliver(m, 0, &byte, 1), 15);
}

// The status request as another thread sends it: the proxy runs on this
// thread (the server-link thread's endpoint), an asker thread posts the
// requests and reads the answers.
struct AccessProxyStatus : AccessProxy {
    static constexpr uint32_t ASKER_ID = 0x7e570004;
    static constexpr uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static constexpr int ANSWER_WAIT_MS = 10000;
    ks_conn* link = nullptr;
    int link_peer = -1;
    std::vector<int> clients;
    uint16_t port = 0;

    void SetUp() override {
        ipc_set_own_id(IPC_ID_ZID);
        ASSERT_GE(ipc_reopen(), 0);
        AccessProxy::SetUp();
        // The module's channels go out on a keyed link whose records nobody
        // reads: enough for channel requests and ends.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        link_peer = sv[1];
        link = ks_conn_new();
        link->kind = KS_KIND_A;
        link->modules = ks_zid_modules();
        ks_session_bind(link);
        link->session.state = KS_ST_AUTHORISED;
        ios_init(&link->t.ios, nullptr, nullptr, nullptr);
        ios_register(&link->t.ios, sv[0], IOS_STREAM);
        aes_ctx_init(link->t.aes, KEY, KEY, 2);
        link->t.keyed = true;
        proxy_current()->module->conn = link;
        accept_module(0);
        port = open_port(0, 80);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        KsWebProxyDeinitialize();
        for (int fd : clients) close(fd);
        // The module table outlives the link: the next start must not meet it.
        for (int i = 0; i < KS_MODULES; i++)
            if (ks_zid_modules()[i].conn == link) ks_zid_modules()[i].conn = nullptr;
        ks_conn_free(link);
        if (link_peer >= 0) close(link_peer);
        ks_link()->link_flags = 0;
        ipc_close_all();
    }
    int in_use() {
        int n = 0;
        for (const proxy_conn& c : proxy_current()->conns) n += c.state != PROXY_CONN_FREE;
        return n;
    }
    // Runs the loop until done() or a deadline.
    template <class F>
    bool serve_until(F done) {
        uint64_t deadline = plat_tick_ms() + ANSWER_WAIT_MS;
        while (!done() && plat_tick_ms() < deadline) ios_poll(5000, nullptr);
        return done();
    }
    // A local connection taken into a slot, waiting for the server.
    proxy_conn* connect_waiting() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        clients.push_back(fd);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        int before = in_use();
        EXPECT_TRUE(serve_until([&] { return in_use() > before; }));
        for (proxy_conn& c : proxy_current()->conns)
            if (c.state == PROXY_CONN_WAITING) return &c;
        ADD_FAILURE() << "no slot waits for its acknowledgement";
        return nullptr;
    }
    // The same, acknowledged by the server.
    proxy_conn* connect_one() {
        proxy_conn* c = connect_waiting();
        ks_zid_module* m = proxy_current()->module;
        if (c) {
            EXPECT_EQ(m->provider->ack(m, c->index, 0, nullptr), 0);
        }
        return c;
    }
    // Posts the requests in order from the asker's endpoint; the answers
    // (type 132) until they hold `lines` lines, or the first when 0.
    std::vector<std::string> ask(const std::vector<std::pair<unsigned, std::string>>& requests, size_t lines) {
        std::vector<std::string> answers;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            ipc_set_own_id(ASKER_ID);
            ipc_open();
            for (const auto& r : requests) ipc_send(IPC_ID_ZID, r.first, r.second.data(), r.second.size());
            size_t got = 0;
            do {
                char buf[IPC_MAX_PAYLOAD];
                int n = ipc_recv(PROXY_IPC_STATUS_ANSWER, buf, sizeof buf, ANSWER_WAIT_MS);
                if (n < 0) break;
                answers.emplace_back(buf, size_t(n));
                for (int i = 0; i < n; i++) got += buf[i] == '\n';
            } while (got < lines);
            ipc_close_all();
            done = true;
        });
        serve_until([&] { return done.load(); });
        asker.join();
        return answers;
    }
};

// One line a connection in use, tab-separated; 'C' with a connection's
// number ends it unanswered, other letters and numbers that name none are
// answered with an empty text.
TEST_F(AccessProxyStatus, ListsConnectionsAndEndsOneOnRequest) {
    std::vector<proxy_conn*> conns;
    for (int i = 0; i < PROXY_SLOTS; i++) conns.push_back(connect_one());
    ASSERT_EQ(in_use(), PROXY_SLOTS);
    proxy_conn* first = conns[0];
    ks_zid_module* m = proxy_current()->module;
    std::string bytes(1000, 'b');
    EXPECT_EQ(m->provider->deliver(m, first->index, reinterpret_cast<const uint8_t*>(bytes.data()), 1000), 0);
    EXPECT_EQ(m->provider->deliver(m, first->index, reinterpret_cast<const uint8_t*>(bytes.data()), 234), 0);
    ASSERT_EQ(write(clients[0], "hi", 2), 2);
    ASSERT_TRUE(serve_until([&] { return first->sent.bytes == 2; }));

    // Ages past a day (the clock goes on; the stamps wrap as the clock does).
    const uint64_t now = plat_tick_ms();
    conns[1]->start_ms = now - (86400 + 3661) * 1000ull;
    conns[2]->start_ms = now - (2 * 86400 + 5) * 1000ull - 500;
    std::vector<std::string> answers = ask({{PROXY_IPC_STATUS, ""}}, PROXY_SLOTS);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].back(), '\0');
    std::string text = answers[0].substr(0, answers[0].size() - 1);
    const std::regex line("(\\d+)\t127\\.0\\.0\\.1:" + std::to_string(port) +
                          "\t127\\.0\\.0\\.1:(\\d+)\t([^\t]*)\t0\t(.*)\n");
    size_t lines = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& mt = *it;
        EXPECT_EQ(mt.position(0), ptrdiff_t(text.find(mt.str(0)))) << "lines follow each other";
        const uint32_t n = uint32_t(std::stoul(mt.str(1)));
        EXPECT_EQ(mt.str(4), n == first->number ? "1\t2\t2\t1,234" : "0\t0\t0\t0") << mt.str(0);
        const char* age = n == conns[1]->number ? "1 day 01:01:01" : n == conns[2]->number ? "2 days 00:00:05" : nullptr;
        if (age)
            EXPECT_EQ(mt.str(3), age);
        else
            EXPECT_TRUE(std::regex_match(mt.str(3), std::regex("\\d\\d:\\d\\d:\\d\\d"))) << mt.str(3);
        lines++;
    }
    EXPECT_EQ(lines, size_t(PROXY_SLOTS)) << text;

    const std::string number = std::to_string(first->number);
    const std::pair<std::string, std::string> others[] = {
        {"X" + number, ""}, {"C", ""}, {"Cx", ""}, {"C" + number + "x", ""}, {"C99999999999", ""}};
    for (const auto& o : others) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(ask({{PROXY_IPC_STATUS, o.first}}, 0), std::vector<std::string>{std::string(1, '\0')});
    }
    EXPECT_EQ(in_use(), PROXY_SLOTS);

    // Unanswered: the first answer is the listing asked for after it.
    answers = ask({{PROXY_IPC_STATUS, "C" + number}, {PROXY_IPC_STATUS, ""}}, PROXY_SLOTS - 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(("\n" + answers[0]).find("\n" + number + "\t"), std::string::npos);
    EXPECT_EQ(in_use(), PROXY_SLOTS - 1);
    // The browser gets what the server sent, then the end of the stream.
    char got[2048];
    size_t total = 0;
    for (ssize_t n; (n = read(clients[0], got, sizeof got)) > 0;) total += size_t(n);
    EXPECT_EQ(total, 1234u);
}

// A relay driver's thread lets go of a proxy it has without a word to the
// server: the browser's connection and the local port close, nothing goes
// on the link, and the module stays with the connection that owns it.
TEST_F(AccessProxyStatus, ReleaseLetsGoWithoutAWordToTheServer) {
    proxy_conn* c = connect_one();
    ASSERT_TRUE(c);
    ks_zid_module* m = proxy_current()->module;
    const uint8_t module_state = m->state;
    char buf[4096];
    while (recv(link_peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    nppx_release();
    EXPECT_EQ(proxy_current(), nullptr);
    EXPECT_EQ(access_proxy_state(), 0);
    pollfd pf{clients[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, ANSWER_WAIT_MS), 1);
    EXPECT_EQ(read(clients[0], buf, sizeof buf), 0);  // the browser's end of stream
    EXPECT_FALSE(connects(port));
    EXPECT_EQ(recv(link_peer, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(m->state, module_state);
    EXPECT_NE(m->ops, nullptr);
    nppx_release();  // no proxy left: nothing happens
    ks_zid_module_close(m, 4, 0);  // the next test registers its own
}

// The server's data for a connection still waiting for its acknowledgement
// goes to the browser as it comes.
TEST_F(AccessProxyStatus, DataForAWaitingConnectionReachesTheBrowser) {
    proxy_conn* c = connect_waiting();
    ASSERT_TRUE(c);
    ks_zid_module* m = proxy_current()->module;
    EXPECT_EQ(m->provider->deliver(m, c->index, reinterpret_cast<const uint8_t*>("hi"), 2), 0);
    pollfd pf{clients[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, ANSWER_WAIT_MS), 1);
    char got[8] = {};
    EXPECT_EQ(read(clients[0], got, sizeof got), 2);
    EXPECT_STREQ(got, "hi");
}

// With no connection: the last error, else an empty text.
TEST_F(AccessProxyStatus, WithoutConnectionsAnswersTheLastError) {
    const std::vector<std::string> empty = {std::string(1, '\0')};
    EXPECT_EQ(ask({{PROXY_IPC_STATUS, ""}}, 0), empty);
    proxy_conn* c = connect_waiting();
    ASSERT_TRUE(c);
    ks_zid_module* m = proxy_current()->module;
    EXPECT_EQ(m->provider->ack(m, c->index, 8, nullptr), 0);
    EXPECT_EQ(in_use(), 0);
    const std::string error = std::string("ERemote connect failed: Connection refused") + '\0';
    EXPECT_EQ(ask({{PROXY_IPC_STATUS, ""}}, 0), std::vector<std::string>{error});
}

// A connection's own tick ends it once idle for the limit.
TEST_F(AccessProxyStatus, ConnectionsIdleOutAfter600Seconds) {
    ASSERT_TRUE(connect_one());
    for (int seconds = PROXY_TICK_SECONDS; seconds <= PROXY_IDLE_LIMIT; seconds += PROXY_TICK_SECONDS) {
        EXPECT_EQ(in_use(), 1) << seconds;
        nppx_tick();
        ios_tick();
    }
    EXPECT_EQ(in_use(), 0);
}

// A port in use is as idle as its least idle connection: it idles out the
// whole limit after its last connection went quiet.
TEST_F(AccessProxyStatus, APortInUseIdlesFromItsLastConnection) {
    proxy_conn* c = connect_one();
    ASSERT_TRUE(c);
    ks_zid_module* m = proxy_current()->module;
    const uint8_t byte = 'x';
    for (int i = 0; i < 3; i++) {
        nppx_tick();
        EXPECT_EQ(m->provider->deliver(m, c->index, &byte, 1), 0);
    }
    nppx_tick();
    m->provider->close(m, c->index);
    int seconds = 0;
    while (proxy_current()->ports && seconds <= PROXY_IDLE_LIMIT) {
        nppx_tick();
        seconds += PROXY_TICK_SECONDS;
    }
    EXPECT_EQ(seconds, PROXY_IDLE_LIMIT);
}


bool logged(const std::string& line) {
    std::vector<std::string> lines = ram_log_texts();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A browser's bytes go to the channel, each read logged when debugging; a
// link that cannot take them ends the connection with its own line.
TEST_F(AccessProxyStatus, InputIsLoggedAndAFailedDeliveryEndsTheConnection) {
    ramlog_init(nullptr, 0);
    ramlog_clear_all();
    const int level = log_debug_level;
    log_debug_level = 3;
    proxy_conn* c = connect_one();
    ASSERT_TRUE(c);
    ASSERT_EQ(write(clients[0], "abc", 3), 3);
    ASSERT_TRUE(serve_until([&] { return c->sent.bytes == 3; }));
    EXPECT_TRUE(logged("nppx." + std::to_string(c->index) + ": input ready sock=" + std::to_string(c->rec.socket) +
                       " len=3"));
    EXPECT_FALSE(logged("nppx deliver output failed"));
    close(link_peer);
    link_peer = -1;
    ASSERT_EQ(write(clients[0], "def", 3), 3);
    EXPECT_TRUE(serve_until([&] { return in_use() == 0; }));
    EXPECT_TRUE(logged("nppx deliver output failed"));
    log_debug_level = level;
}

// A listing longer than one piece goes in pieces of whole lines, each as
// long as the next line allows and NUL-ended. (The proxy's own 20 lines stay
// under a piece; the pieces come from the same sender.)
TEST_F(AccessProxyStatus, LongListingsGoInPiecesOfWholeLines) {
    static std::string listing;
    listing.clear();
    for (int i = 0; listing.size() < 3 * PROXY_STATUS_PIECE; i++)
        listing += std::to_string(i) + '\t' + std::string(size_t(i * 37 % 190), 'x') + '\n';
    constexpr unsigned LISTING = 44;
    ipc_set_handler(LISTING, [](const void*, size_t) { proxy_status_answer(listing.data(), listing.size()); });
    size_t lines = 0;
    for (char ch : listing) lines += ch == '\n';
    std::vector<std::string> answers = ask({{LISTING, ""}}, lines);
    ipc_set_handler(LISTING, nullptr);
    ASSERT_GE(answers.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < answers.size(); i++) {
        const std::string& a = answers[i];
        SCOPED_TRACE(i);
        ASSERT_GE(a.size(), 2u);
        EXPECT_LE(a.size(), PROXY_STATUS_PIECE + 1);
        EXPECT_EQ(a.find('\0'), a.size() - 1);
        EXPECT_EQ(a[a.size() - 2], '\n');
        joined += a.substr(0, a.size() - 1);
        if (i + 1 < answers.size()) {
            size_t next_line = answers[i + 1].find('\n') + 1;
            EXPECT_GT(a.size() - 1 + next_line, PROXY_STATUS_PIECE) << "the next line would have fitted";
        }
    }
    EXPECT_EQ(joined, listing);
}

}  // namespace
