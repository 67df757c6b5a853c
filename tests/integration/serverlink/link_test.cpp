// fernlock-core's server link against the Keystead test server: the session
// opening over both protections, the steady state, and every misbehaviour of
// the server that the link must survive with its log line and back-off.
#include <algorithm>

#include "link_fixture.h"

namespace {

using namespace linktest;

// ---------------------------------------------------------------- the session

class Protection : public Link, public ::testing::WithParamInterface<TlsMode> {};

TEST_P(Protection, LogsInAndStaysAlive) {
    Scenario sc = scenario(GetParam());
    sc.after_login = {"period=5", "keepalive"};
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cipher(), GetParam() == TlsMode::tls12 ? "AES128-SHA" : "PXP AES-128");
    EXPECT_FALSE(p.wait("Keystead Connected", 5s).empty());
    EXPECT_FALSE(p.wait("Lock to Keystead server certificate #493E0", 5s).empty());
    EXPECT_FALSE(p.wait("Appliance ID: 1234@test.domain", 5s).empty());
    // The server's keepalive is echoed without the answer flag.
    auto echo = s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 5s);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->payload.empty());
    // A heartbeat at the first tick, then the link's own keepalive once the
    // shortened period has passed without a send.
    auto hb = s->wait_message([](const Message& m) { return m.opcode == 8 && !m.payload.empty() && m.payload[0] == 1; },
                              15s);
    ASSERT_TRUE(hb);
    auto h = parse_heartbeat(*hb);
    ASSERT_TRUE(h);
    EXPECT_NE(std::find(h->items.begin(), h->items.end(), std::pair<uint8_t, std::string>{3, "qapg:w2164_26094"}),
              h->items.end());
    EXPECT_NE(h->info.find("ksip=127.0.0.1:"), std::string::npos);
    auto ka = s->wait_message([](const Message& m) { return m.opcode == 5 && (m.flags & 1); }, 25s);
    ASSERT_TRUE(ka) << "no keepalive of the link's own";
    expect_clean(s);
    EXPECT_EQ(s->login().description.rfind("Bench", 0), 0u);
    EXPECT_FALSE(p.seen("Failed to setup connection"));
}

INSTANTIATE_TEST_SUITE_P(Both, Protection, ::testing::Values(TlsMode::tls12, TlsMode::tls10),
                         [](const auto& i) { return i.param == TlsMode::tls12 ? "Tls12" : "Pxp"; });

// The link waits for a login and starts only once the browser's connect event
// delivers the parameters; the status line then shows it connected.
TEST_P(Protection, StartsOnTheBrowserConnectEvent) {
    Server& srv = serve(scenario(GetParam()));
    Program& p = driver(method1(srv), {"--login-after", "2"});
    ASSERT_FALSE(p.wait("session event 2: waiting for a browser login", 10s).empty());
    EXPECT_TRUE(srv.sessions().empty()) << "connected before the connect event";
    ASSERT_FALSE(p.wait("session event 0: parameters for " + method1(srv), 10s).empty());
    EXPECT_FALSE(p.wait("session event 3: link up", 5s).empty());
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->login().description.rfind("Bench", 0), 0u);
    EXPECT_FALSE(p.wait("Updated config => " + method1(srv), 5s).empty());
    EXPECT_FALSE(p.wait("link state: connected", 20s).empty());
    EXPECT_TRUE(p.seen("status line: V2+"));
    expect_clean(s);
}

// ---------------------------------------------------------------- refusals and back-off

struct Refusal {
    const char* name;
    uint8_t first_reply;
    size_t first_size;
    uint8_t login;
    bool long_bar;
    const char* text;
    long min_sleep, max_sleep;
    const char* also = "";  // a further line the refusal logs
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refusals : public Link, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, LogAndBackOff) {
    const Refusal& r = GetParam();
    Scenario sc = scenario();
    sc.first_reply_code = r.first_reply;
    sc.first_reply_size = r.first_size;
    sc.login_code = r.login;
    sc.long_bar = r.long_bar;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    EXPECT_FALSE(p.wait(r.text, 20s).empty()) << r.text;
    if (r.also[0]) {
        EXPECT_FALSE(p.wait(r.also, 5s).empty()) << r.also;
    }
    std::string line = p.wait("ks_zid_initialize failed (9), sleep", 10s);
    ASSERT_FALSE(line.empty());
    long slept = logged_sleep(line);
    EXPECT_GE(slept, r.min_sleep);
    EXPECT_LE(slept, r.max_sleep);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Refusals,
    ::testing::Values(Refusal{"BadResponse", 3, 36, 0, false, "Bad KS response!", 43200, 43299},
                      Refusal{"Disabled", 7, 36, 0, false, "Disabled by Keystead administrator!", 43200, 43299},
                      Refusal{"Maintenance", 8, 36, 0, false, "Keystead locked down for maintenance", 43200, 43299},
                      Refusal{"Reject", 9, 36, 0, false, "Keystead reject!", 43200, 43299},
                      Refusal{"ShortReply", 0, 35, 0, false, "Bad KS response!", 43200, 43299},
                      Refusal{"DuplicateSerial", 0, 36, 4, false, "serial number blocked", 43200, 43299},
                      Refusal{"DuplicateSerialLong", 0, 36, 4, true, "serial number blocked", 900, 999},
                      Refusal{"VersionNotSupported", 0, 36, 3, false, "does not support this Fernlock version", 43200,
                              43299},
                      Refusal{"LoginFailure", 0, 36, 5, false, "Keystead Connection Failed", 43200, 43299,
                              "DNS query "},
                      // A key code without its key fails the last kind of login as code 5 does.
                      Refusal{"KeyCode1WithoutKey", 0, 36, 1, false, "Keystead Connection Failed", 43200, 43299,
                              "DNS query "},
                      Refusal{"KeyCode8WithoutKey", 0, 36, 8, false, "Keystead Connection Failed", 43200, 43299,
                              "DNS query "}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Link, BusyServerGetsTheHelloAgain) {
    Scenario sc = scenario();
    sc.busy_count = 1;
    sc.busy_seconds = 1;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(30s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(p.seen("Keystead temporarily busy"));
    expect_clean(s);
}

// ---------------------------------------------------------------- a dying server

TEST_F(Link, SilenceEndsTheLinkAndItReconnects) {
    Scenario sc = scenario();
    sc.after_login = {"period=5", "silence"};
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    ASSERT_TRUE(srv.wait_authorised(20s));
    ASSERT_FALSE(p.wait("No response from Keystead", 40s).empty());
    auto at = Clock::now();
    size_t m = p.mark();
    ASSERT_FALSE(p.wait("Initiate KS connection", 30s, m).empty());
    double waited = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_GE(waited, 9.0);
    EXPECT_LE(waited, 21.0);
}

// The reset reaches the link's record in the event loop: the loop itself
// disconnects the thread's server connection and says so ("ks connection
// lost") before the link resets.
TEST_F(Link, ResetEndsTheLinkAndItReconnects) {
    Scenario sc = scenario();
    sc.after_login = {"sleep=300", "reset"};
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    ASSERT_TRUE(srv.wait_authorised(20s));
    ASSERT_FALSE(p.wait("Reset all connections", 10s).empty());
    size_t lost = p.mark_after("ks connection lost");
    ASSERT_LT(lost, p.mark()) << p.output();
    EXPECT_FALSE(p.wait("ks_net_disconnect A", 1s, lost).empty()) << p.output();
    EXPECT_GT(p.mark_after("Reset all connections"), lost) << "the loop disconnects before the reset";
    auto at = Clock::now();
    size_t m = p.mark();
    ASSERT_FALSE(p.wait("Initiate KS connection", 30s, m).empty());
    double waited = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_GE(waited, 9.0);
    EXPECT_LE(waited, 21.0);
}

// A server that reads from the device only after the link's first tick: the
// heartbeat the login wants waits for that command block (the server sees
// none before it), then leaves at the next tick.
TEST_F(Link, HeartbeatWaitsForTheServersFirstCommandBlock) {
    Scenario sc = scenario();
    sc.first_read_ms = 12000;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    auto hb = s->wait_message(
        [](const Message& m) { return m.opcode == 8 && m.module == 0 && !m.payload.empty() && m.payload[0] == 1; },
        45s);
    EXPECT_TRUE(hb) << p.output();
    expect_clean(s);
}

// What a heartbeat carries by the server's first reply: below protocol level
// 4 the module's ids, name, agent name and description; without the
// symbolic-UI flag (UI mode 2, level 2) the provider's channel types; with
// the web-console feature in UI mode 1 its service group.
struct ShapeRow {
    const char* name;
    uint8_t reply_flags, level_sent, option_byte;
    uint8_t level;
    bool module_items;
    std::string types;   // tag 1 items, each followed by '|'; "" none
    std::string groups;  // tag 11 items, the same
};
void PrintTo(const ShapeRow& r, std::ostream* os) { *os << r.name; }

class HeartbeatShapes : public Link, public ::testing::WithParamInterface<ShapeRow> {};

TEST_P(HeartbeatShapes, FollowTheFirstReply) {
    const ShapeRow& r = GetParam();
    Scenario sc = scenario();
    sc.reply_flags = r.reply_flags;
    sc.protocol_level = r.level_sent;
    sc.option_byte = r.option_byte;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    auto hb = s->wait_message(
        [](const Message& m) { return m.opcode == 8 && m.module == 0 && !m.payload.empty() && m.payload[0] == 1; },
        25s);
    ASSERT_TRUE(hb);
    auto h = parse_heartbeat(*hb);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->level, r.level);
    auto joined = [&](uint8_t tag) {
        std::string all;
        for (const auto& [t, v] : h->items)
            if (t == tag) all += v + "|";
        return all;
    };
    if (r.module_items) {
        EXPECT_EQ(h->module_ids, 0x00f19001u);
        EXPECT_EQ(joined(2), s->hello().name + "|");
        EXPECT_EQ(joined(4), "token-1|");
        EXPECT_EQ(joined(5), s->login().description + "|");
        EXPECT_EQ(s->login().description.rfind("Bench [", 0), 0u);
    } else {
        EXPECT_EQ(h->module_ids, 0u);
        EXPECT_EQ(joined(2) + joined(4) + joined(5), "");
    }
    EXPECT_EQ(joined(1), r.types);
    EXPECT_EQ(joined(11), r.groups);
    EXPECT_EQ(p.seen("Symbolic UI not supported by proxy"), r.level == 2);
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeartbeatShapes,
    ::testing::Values(ShapeRow{"Level3", 0x04, 3, 0, 3, true, "", ""}, ShapeRow{"Level4", 0x04, 4, 0, 4, false, "", ""},
                      ShapeRow{"UiModeTwo", 0x00, 5, 0, 2, true, std::string("\x82\x00\x00|", 4), ""},
                      ShapeRow{"ServiceGroup", 0x04, 5, 0x10, 5, false, "", "\x04http\x01" "4|"}),
    [](const auto& i) { return std::string(i.param.name); });

// The browser-access proxy's module, started once the server allows proxy
// channels (first reply flag 0x08) and turns relay services on: its '#' name
// is announced behind the device's own name (the hello's).
TEST_F(Link, AccessProxyModuleIsNamedBehindTheDevice) {
    Scenario sc = scenario();
    sc.reply_flags = 0x0c;
    sc.after_login = {"added"};
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    ASSERT_FALSE(p.wait("Attached Web Proxy", 30s).empty()) << p.output();
    auto ann = s->wait_message([](const Message& m) { return m.opcode == 12; }, 20s);
    ASSERT_TRUE(ann);
    const Bytes& a = ann->payload;
    ASSERT_GT(a.size(), 5u);
    std::string name(a.begin() + 5, std::find(a.begin() + 5, a.end(), 0));
    EXPECT_EQ(name, s->hello().name + "#NP");
    EXPECT_NE(name, "#NP");
    expect_clean(s);
}

// A suspend ends a connection at once where that is allowed: shut down as
// at the thread's end (reason 4, value 0). Otherwise it waits until no
// transfer is in progress and goes as a reset (1, 120). The module status
// of module 0 tells the server which.
class Suspend : public Link {
  protected:
    void run(bool allowed, uint8_t reason, uint32_t value) {
        Server& srv = serve(scenario());
        std::vector<std::string> more = {"--suspend-when-connected"};
        if (allowed) more.push_back("--suspend-allowed");
        Program& p = driver(method1(srv), more);
        ASSERT_FALSE(p.wait("suspend signal raised", 30s).empty()) << p.output();
        ASSERT_FALSE(p.wait("Reset all connections", 10s).empty()) << p.output();
        EXPECT_EQ(p.seen("Keystead access suspended."), allowed);
        auto s = srv.sessions().front();
        ASSERT_TRUE(s->wait_closed(10s));
        bool found = false;
        for (const auto& m : s->received())
            if (m.opcode == 8 && m.module == 0 && m.payload.size() >= 8 && m.payload[0] == 240) {
                found = true;
                EXPECT_EQ(m.payload[2], reason);
                EXPECT_EQ(uint32_t(m.payload[4] | m.payload[5] << 8 | m.payload[6] << 16 | m.payload[7] << 24), value);
            }
        EXPECT_TRUE(found) << p.output();
    }
};

TEST_F(Suspend, EndsTheConnectionAtOnceWhereAllowed) { run(true, 4, 0); }
TEST_F(Suspend, OtherwiseGoesAsAReset) { run(false, 1, 120); }

// A wait that fails ends the connection ("Select failed") instead of
// spinning on to the tick: the server sees the reset's module status and the
// close, and the link comes back once the wait works again.
TEST_F(Link, AFailedWaitEndsTheConnection) {
    Server& srv = serve(scenario());
    Program& p = driver(method1(srv), {"--break-wait-when-connected"});
    ASSERT_FALSE(p.wait("wait broken", 30s).empty()) << p.output();
    ASSERT_FALSE(p.wait("Select failed: ", 5s).empty()) << p.output();
    ASSERT_FALSE(p.wait("Reset all connections", 5s).empty()) << p.output();
    auto s = srv.sessions().front();
    ASSERT_TRUE(s->wait_closed(10s));
    bool reset = false;
    for (const auto& m : s->received())
        reset = reset || (m.opcode == 8 && m.payload.size() >= 8 && m.payload[0] == 240 && m.payload[2] == 1);
    EXPECT_TRUE(reset) << p.output();
    ASSERT_FALSE(p.wait("wait mended", 5s).empty());
    size_t mark = p.mark_after("wait mended");
    EXPECT_FALSE(p.wait("link state: connected", 40s, mark).empty()) << p.output();
}

struct BadRow {
    const char* name;
    TlsMode tls;
    const char* step;
    const char* text;
};

void PrintTo(const BadRow& r, std::ostream* os) { *os << r.name; }

class BadRecords : public Link, public ::testing::WithParamInterface<BadRow> {};

TEST_P(BadRecords, EndTheConnection) {
    const BadRow& r = GetParam();
    Scenario sc = scenario(r.tls);
    sc.after_login = {"sleep=300", std::string("bad=") + r.step};
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->wait_closed(15s)) << "the link must drop the connection";
    if (r.text[0]) {
        EXPECT_FALSE(p.wait(r.text, 5s).empty());
    }
    EXPECT_FALSE(p.wait("Reset all connections", 10s).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadRecords,
    ::testing::Values(BadRow{"Major", TlsMode::tls10, "major", ""}, BadRow{"Minor", TlsMode::tls10, "minor", ""},
                      BadRow{"Oversize", TlsMode::tls10, "oversize", "Oversized payload."},
                      BadRow{"OversizeTls", TlsMode::tls12, "oversize", "Oversized payload."},
                      BadRow{"PxpBody20", TlsMode::tls10, "pxp20", ""},
                      BadRow{"Checksum", TlsMode::tls10, "checksum", ""},
                      BadRow{"LengthOverBody", TlsMode::tls10, "length", ""},
                      BadRow{"TlsMac", TlsMode::tls12, "mac", ""}, BadRow{"TlsShort", TlsMode::tls12, "short", ""}),
    [](const auto& i) { return std::string(i.param.name); });

class Fragments : public Link, public ::testing::WithParamInterface<TlsMode> {};

TEST_P(Fragments, SplitAndJoinedRecordsPass) {
    Scenario sc = scenario(GetParam());
    sc.after_login = {"fragment", "pair"};
    if (GetParam() == TlsMode::tls10) sc.after_login.push_back("partial");
    sc.after_login.push_back("keepalive");
    Server& srv = serve(sc);
    core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    // fragment: one keepalive; pair: two; the last keepalive proves the link is up.
    int echoes = 0;
    size_t want = GetParam() == TlsMode::tls10 ? 5 : 4;
    while (auto m = s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 10s))
        if (size_t(++echoes) == want) break;
    EXPECT_EQ(size_t(echoes), want);
    EXPECT_FALSE(s->closed());
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(Both, Fragments, ::testing::Values(TlsMode::tls12, TlsMode::tls10),
                         [](const auto& i) { return i.param == TlsMode::tls12 ? "Tls12" : "Pxp"; });

// ---------------------------------------------------------------- certificates

struct CertRow {
    const char* name;
    HandshakeFault fault;
    char ca;
    const char* text;
};

void PrintTo(const CertRow& r, std::ostream* os) { *os << r.name; }

class Certificates : public Link, public ::testing::WithParamInterface<CertRow> {};

TEST_P(Certificates, AreRefused) {
    const CertRow& r = GetParam();
    Scenario sc = scenario();
    sc.handshake_fault = r.fault;
    Server& srv = serve(sc);
    if (r.ca != 'B') {
        std::string err;
        LeafSpec spec;
        spec.ca = r.ca;
        auto leaf = pki_->issue(std::string("leaf-") + r.name, spec, &err);
        ASSERT_TRUE(leaf) << err;
        ASSERT_TRUE(srv.set_certificate(leaf->cert, leaf->key, &err)) << err;
    }
    Program& p = core(method1(srv), 1);
    EXPECT_FALSE(p.wait(r.text, 20s).empty()) << r.text;
    EXPECT_FALSE(p.seen("Keystead Connected"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Certificates,
    ::testing::Values(
        CertRow{"NoCertificate", HandshakeFault::fail_certificate, 'B', "Keystead has no suitable X.509 certificate"},
        CertRow{"UnknownCa", HandshakeFault::none, 'X', "Keystead sent untrusted X.509 certificate for SHA256 (CN=ks1.test)"},
        CertRow{"Version0302", HandshakeFault::version_0302, 'B', "Invalid handshake"},
        CertRow{"SessionId16", HandshakeFault::session_id_16, 'B', "Invalid handshake"},
        CertRow{"CertificateRequest", HandshakeFault::certificate_request, 'B', "Invalid handshake - got 13, expected 14"},
        CertRow{"Alert", HandshakeFault::fatal_alert, 'B', "Handshake failed! Remote server is most likely not a Keystead"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- setup hang

TEST_F(Link, SetupHangEndsAfterSixtySeconds) {
    Scenario sc = scenario();
    sc.answer_hello = false;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 0);
    auto s = srv.wait_session(20s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_phase(Phase::hello, 20s));
    auto at = Clock::now();
    ASSERT_FALSE(p.wait("Failed to setup connection with Keystead.", 90s).empty());
    double waited = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_GE(waited, 49.0);
    EXPECT_LE(waited, 71.0);
    // The status line still holds the connection the setup hung on ('?', not
    // down): the next pass resets it before it connects again.
    size_t failed = p.mark_after("Failed to setup connection with Keystead.");
    ASSERT_FALSE(p.wait("Initiate KS connection", 30s, failed).empty());
    size_t again = p.mark_after("Initiate KS connection", failed);
    size_t reset = p.mark_after("KSS[-1]", failed);
    EXPECT_LT(reset, again) << p.output();
}

// ---------------------------------------------------------------- the three direct methods

struct MethodRow {
    const char* name;
    int method;
    TlsMode tls;
};

void PrintTo(const MethodRow& r, std::ostream* os) { *os << r.name; }

class Methods : public Link, public ::testing::WithParamInterface<MethodRow> {};

TEST_P(Methods, ConnectDirectly) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    const MethodRow& r = GetParam();
    Server& srv = serve(scenario(r.tls), -1, 443, 80);
    Program& p = core("127.0.0.1", r.method);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->method(), r.method);
    EXPECT_FALSE(p.wait("Keystead Connected", 5s).empty());
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(Rows, Methods,
                         ::testing::Values(MethodRow{"Tls443", 2, TlsMode::tls12}, MethodRow{"Pxp443", 2, TlsMode::tls10},
                                           MethodRow{"Upgrade80", 3, TlsMode::tls12},
                                           MethodRow{"UpgradePxp80", 3, TlsMode::tls10}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Link, UpgradeAnswerMismatchFailsTheMethod) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    Scenario sc = scenario();
    sc.upgrade_fault = true;
    serve(sc, -1, -1, 80);
    Program& p = core("127.0.0.1", 3);
    EXPECT_FALSE(p.wait("HTTP upgrade failed! Remote server is most likely not a Keystead", 20s).empty());
}

TEST_F(Link, ParallelAttemptsWinPastADroppedPort) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft (nftables)";
    ASSERT_EQ(system("nft add table inet fltest && "
                     "nft add chain inet fltest out '{ type filter hook output priority 0; }' && "
                     "nft add rule inet fltest out tcp dport 443 drop"),
              0);
    Server& srv = serve(scenario(), 11444, 443, 80);
    auto at = Clock::now();
    Program& p = core("127.0.0.1:11444", 0);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    double took = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_NE(s->method(), 2);
    EXPECT_LT(took, 5.0) << "the winner must not wait for the dropped port's deadline";
    // The attempts run side by side: the dropped port's line may come after the winner's.
    EXPECT_FALSE(p.wait("Trying 127.0.0.1 at 127.0.0.1:443", 5s).empty());
    EXPECT_FALSE(p.wait("Conn: A=", 5s).empty());
    expect_clean(s);
}

// ---------------------------------------------------------------- a stock peer

// Stock OpenSSL completes the TLS 1.2 handshake of method 1, and the first
// application data it receives is the 168-byte hello.
TEST_F(Link, StockTls12ServerGetsTheHello) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs openssl";
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &al);
    int port = ntohs(a.sin_port);
    close(probe);
    Program peer({"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-tls1_2", "-cipher",
                  "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:@SECLEVEL=0", "-cert", leaf_->cert, "-key",
                  leaf_->key, "-naccept", "1"});
    ASSERT_FALSE(peer.wait("ACCEPT", 10s).empty());
    Program& p = core("127.0.0.1:" + std::to_string(port), 1);
    const std::string head("\x00\x07\x02\x00\x00\x00\xa8\x00", 8);
    auto until = Clock::now() + 20s;
    size_t at = std::string::npos;
    while (Clock::now() < until) {
        std::string raw = peer.raw();
        at = raw.find(head);
        if (at != std::string::npos && raw.size() >= at + 176) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(at, std::string::npos) << peer.output();
    // The line may come a moment after the hello went out.
    EXPECT_FALSE(p.wait("Connected to 127.0.0.1 (ZID PXP)", 20s).empty());
    std::string raw = peer.raw();
    ASSERT_GE(raw.size(), at + 176);
    EXPECT_EQ(raw.substr(at + 8, 4), std::string("\x01\x90\xf1\x00", 4));
    EXPECT_EQ(raw.substr(at + 8 + 132, 2), std::string("\x07\x02", 2));
}

// ---------------------------------------------------------------- re-poll

struct RepollRow {
    const char* name;
    const char* setting;  // changed while the link is up, without a word to it
    bool restarts;
};
void PrintTo(const RepollRow& r, std::ostream* os) { *os << r.name; }

class Repoll : public Link, public ::testing::WithParamInterface<RepollRow> {};

// A configuration write that changes the access level raises the re-poll
// signal; at the next tick the link reads its parameters again: a new
// description goes out in a heartbeat, a new way to the server restarts the
// link.
TEST_P(Repoll, ReadsTheParametersAgainAtTheTick) {
    const RepollRow& r = GetParam();
    Scenario sc = scenario();
    sc.protocol_level = 3;  // heartbeats carry the description
    Server& srv = serve(sc);
    Program& p = driver(method1(srv), {"--set-when-connected", r.setting});
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    ASSERT_FALSE(p.wait(std::string("set ") + r.setting, 20s).empty()) << p.output();
    size_t mark = p.mark();
    ASSERT_TRUE(s->send_command(2, "CONFIG", Bytes{'"', 'A', 'c', 'c', 'e', 's', 's', 'L', 'e', 'v', 'e', 'l', '"',
                                                   '=', '"', '2', '"', '\r', '\n'}));
    auto done = s->wait_command_result(10s);
    ASSERT_TRUE(done && done->completed);
    if (r.restarts) {
        EXPECT_FALSE(p.wait("Reset all connections", 25s, mark).empty()) << p.output();
        EXPECT_TRUE(s->wait_closed(10s));
        return;
    }
    auto hb = s->wait_message(
        [](const Message& m) {
            auto h = parse_heartbeat(m);
            if (!h || m.module != 0) return false;
            for (const auto& [t, v] : h->items)
                if (t == 5 && v.rfind("Bench2 [", 0) == 0) return true;
            return false;
        },
        25s);
    EXPECT_TRUE(hb) << "no heartbeat with the new description";
    EXPECT_FALSE(p.seen("Reset all connections", mark));
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(Rows, Repoll,
                         ::testing::Values(RepollRow{"NewDescription", "Name=Bench2", false},
                                           RepollRow{"NewMethod", "Protocol=1", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- certificate lock

// The first session locks the server's certificate; after a reconnect order
// the same server shows another certificate, which the lock refuses, and the
// link then waits for new parameters.
TEST_F(Link, CertificateLockRefusesAnotherCertificate) {
    Server& srv = serve(scenario());
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    ASSERT_FALSE(p.wait("Lock to Keystead server certificate #493E0 (TLS1.2:SHA256)", 5s).empty());
    std::string err;
    LeafSpec spec;
    spec.serial = 300001;
    auto other = pki_->issue("leaf-300001", spec, &err);
    ASSERT_TRUE(other) << err;
    ASSERT_TRUE(srv.set_certificate(other->cert, other->key, &err)) << err;
    size_t m = p.mark();
    ASSERT_TRUE(s->send_reconnect());
    EXPECT_FALSE(p.wait("Reconnect to Keystead", 5s, m).empty());
    EXPECT_FALSE(p.wait("Incorrect Keystead server certificate #493E1", 10s, m).empty());
    EXPECT_FALSE(p.wait("Waiting for user login...", 40s, m).empty());
    EXPECT_FALSE(p.seen("Keystead Connected", p.mark()));
}

// ---------------------------------------------------------------- a trickling server

// A record that arrives a byte at a time, slowly, after parallel attempts:
// the won socket stays non-blocking, so the link thread keeps serving its
// loop while the record trickles in, and a stop request ends it at once
// instead of after the whole record.
TEST_F(Link, TricklingRecordDoesNotStallTheWonLink) {
    Server& srv = serve(scenario(TlsMode::tls10));
    Program& p = core(method1(srv), 0);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    ASSERT_FALSE(p.wait("Conn: A=1:", 5s).empty());
    Message ka;
    ka.opcode = 5;
    ka.flags = 1;
    std::thread slow([&] { s->send_fragmented(ka, 900ms); });  // 21 bytes: about 19 s
    std::this_thread::sleep_for(4s);
    auto at = Clock::now();
    int st = p.stop();
    double took = std::chrono::duration<double>(Clock::now() - at).count();
    slow.join();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LT(took, 3.0) << "the link thread was stuck in the half record";
    EXPECT_TRUE(p.seen("Shutdown KS connection"));
}

// ---------------------------------------------------------------- record keys

struct KeyRow {
    const char* name;
    uint8_t login_code;
    const char* step;  // a key message after login, or ""
};
void PrintTo(const KeyRow& r, std::ostream* os) { *os << r.name; }

class RecordKeys : public Link, public ::testing::WithParamInterface<KeyRow> {};

// The link takes new PXP keys from the login reply and from key messages and
// stays up under them (the server switches at the same records).
TEST_P(RecordKeys, LinkStaysUp) {
    const KeyRow& r = GetParam();
    Scenario sc = scenario(TlsMode::tls10);
    sc.login_code = r.login_code;
    if (r.login_code == 1 || r.login_code == 8) sc.login_key = Bytes(32, 0x6b);
    if (r.step[0]) sc.after_login.push_back(r.step);
    sc.after_login.push_back("keepalive");
    Server& srv = serve(sc);
    core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    if (r.step[0]) {
        EXPECT_TRUE(s->wait_opcode(7, 10s)) << "key confirmation";
    }
    EXPECT_TRUE(s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 10s));
    EXPECT_FALSE(s->closed());
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordKeys,
    ::testing::Values(KeyRow{"LoginAes128", 1, ""}, KeyRow{"LoginAes256", 8, ""},
                      KeyRow{"MessageAes128", 0, "key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                      KeyRow{"MessageAes256", 0, "key=1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100:3"}),
    [](const auto& i) { return std::string(i.param.name); });

// A key message right behind a period notice: the link answers the notice at
// once, so its answer is sealed under the old key and often still travelling
// when the key message has been sent. The server opens it under the old key
// and the link's confirmation under the new one, round after round.
TEST_F(Link, KeyBehindAnAnsweredNoticeKeepsTheLinkUp) {
    Server& srv = serve(scenario(TlsMode::tls10));
    core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        Bytes key(32);
        for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(round * 32 + int(i));
        ASSERT_TRUE(s->send_period(5));
        ASSERT_TRUE(s->send_notice(1));
        ASSERT_TRUE(s->send_key(key, uint8_t(round % 2 ? 3 : 2)));
        ASSERT_TRUE(s->wait_opcode(7, 10s)) << "key confirmation";
    }
    ASSERT_TRUE(s->send_keepalive(true));
    EXPECT_TRUE(s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 10s));
    EXPECT_FALSE(s->closed());
    expect_clean(s);
}

// ---------------------------------------------------------------- names

struct NameRow {
    const char* name;
    int protocol;
    int result;
};
void PrintTo(const NameRow& r, std::ostream* os) { *os << r.name; }

class UnknownNames : public Link, public ::testing::WithParamInterface<NameRow> {};

// A server name that does not resolve (in a namespace without any network,
// so the look-up fails at once): logged, and the link waits 30 s plus up to
// 30 s before it tries again. Parallel attempts whose names all fail to
// resolve leave nothing to try: the incomplete configuration (8, with its
// warning); a single method's connect gives the unknown host (17).
TEST_P(UnknownNames, WaitHalfAMinuteOrMore) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    const NameRow& r = GetParam();
    Program& p = core("ks.unknown.invalid", r.protocol);
    EXPECT_FALSE(p.wait("Unknown Keystead server: ks.unknown.invalid", 20s).empty());
    std::string line = p.wait("ks_zid_initialize failed (" + std::to_string(r.result) + "), sleep", 20s);
    ASSERT_FALSE(line.empty()) << p.output();
    EXPECT_EQ(p.seen("Incomplete Keystead configuration."), r.result == 8);
    long slept = logged_sleep(line);
    EXPECT_GE(slept, 30);
    EXPECT_LE(slept, 59);
}

// The browser is told: 'F' with "Cannot resolve hostname" for the unknown
// host (17), 'F' without a text for the incomplete configuration (8).
TEST_P(UnknownNames, TellTheBrowser) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    const NameRow& r = GetParam();
    Program& p = driver("ks.unknown.invalid", {"--protocol", std::to_string(r.protocol), "--show-wss"});
    std::string line = p.wait("wss text: ", 20s);
    EXPECT_EQ(line, r.result == 17 ? "wss text: SF0;Cannot resolve hostname" : "wss text: SF0;") << p.output();
    EXPECT_FALSE(p.wait("ks_zid_initialize failed (" + std::to_string(r.result) + "), sleep", 20s).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, UnknownNames,
                         ::testing::Values(NameRow{"Auto", 0, 8}, NameRow{"ZidPxp", 1, 17}, NameRow{"Tls", 2, 17}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
