// The simulator against the minimal client of test_client.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.h"
#include "keystead_sim.h"
#include "pki.h"
#include "test_client.h"

// posix_spawn needs the environment pointer that passes this process's environment to
// keystead-sim.
extern char** environ;

namespace {

using namespace keystead;
using kstest::TestClient;

// Login values that TestClient sends and named() expects, so a session opened with them reports no
// problem.
const std::string kName = "fl-device-7";
const std::string kAgent = "domain-token-1";
const std::string kDesc = "Bench [host]";
// Upper bound for every wait on the server side in these tests.
constexpr Millis kWait(5000);

// Suite-wide state filled in by SetUpTestSuite: a temporary directory, the PKI in it and the leaf
// certificate and key files that every server loads.
std::string g_dir;
std::unique_ptr<TestPki> g_pki;
LeafFiles g_leaf;

class KeysteadSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place. An ASSERT failing in this static function only returns
    // early, so the tests that follow then run with an empty g_leaf.
    char tmpl[] = "/tmp/keystead-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    g_dir = tmpl;
    std::string err;
    g_pki = TestPki::create(g_dir, &err);
    ASSERT_TRUE(g_pki) << err;
    auto leaf = g_pki->issue("leaf", LeafSpec{}, &err);
    ASSERT_TRUE(leaf) << err;
    g_leaf = *leaf;
  }
  static void TearDownTestSuite() {
    // Drops the PKI and then removes the directory together with the certificate and key files.
    g_pki.reset();
    std::filesystem::remove_all(g_dir);
  }

  static Scenario named(TlsMode tls = TlsMode::tls12) {
    // With these expectations a stock opening yields no problems. Changing one field, such as a
    // login built with period 60 against the 180 expected here, yields a problem.
    Scenario sc;
    sc.tls = tls;
    sc.expect.module_name = kName;
    sc.expect.agent_name = kAgent;
    sc.expect.description = kDesc;
    sc.expect.heartbeat_period = 180;
    // The test client answers no command block: the tests send their own.
    sc.command_blocks = false;
    return sc;
  }

  std::unique_ptr<Server> start(const Scenario& sc) {
    // start(&err) is checked with EXPECT and not ASSERT, so the server is returned even when it
    // failed to start.
    ServerOptions o;
    o.cert_file = g_leaf.cert;
    o.key_file = g_leaf.key;
    o.scenario = sc;
    auto s = std::make_unique<Server>(o);
    std::string err;
    EXPECT_TRUE(s->start(&err)) << err;
    return s;
  }

  // Connects over the method, runs the handshake and the session opening.
  std::shared_ptr<Session> open(Server& srv, TestClient& c, int method, TlsMode tls,
                                const std::string& desc = kDesc) {
    // method selects the port; method 3 first needs the HTTP upgrade exchange before TLS. The
    // result is nullptr at the first failing step, at a login reply that is not opcode 1 with
    // status 0, or when the server's session does not reach authorised within kWait.
    if (!c.connect(srv.port(method))) return nullptr;
    if (method == 3) c.upgrade();
    if (!(tls == TlsMode::tls12 ? c.tls12() : c.tls10())) return nullptr;
    auto r = c.open_session(kName, kAgent, desc);
    if (!r || r->opcode != 1 || r->status != 0) return nullptr;
    auto s = srv.wait_session(kWait);
    return s && s->wait_phase(Phase::authorised, kWait) ? s : nullptr;
  }
};

TEST(KeysteadChecksum, KnownAnswers) {
  const uint8_t two_words[] = {1, 0, 2, 0};
  // The expected sums are fixed known answers. The 1024-byte input is 512 two-byte words, more
  // than one 255-word block.
  EXPECT_EQ(kstest::test_checksum(two_words, 4), 0x00040003u);
  EXPECT_EQ(kstest::test_checksum(two_words, 3), 0x00010001u);  // odd last byte ignored
  uint8_t long_input[1024];  // crosses the 255-word folding blocks
  for (size_t i = 0; i < sizeof long_input; ++i) long_input[i] = uint8_t(i);
  EXPECT_EQ(kstest::test_checksum(long_input, sizeof long_input), 0x1615ff00u);
}

TEST_F(KeysteadSim, Tls12OpeningKeepalivesAndLoginReplyLayout) {
  Scenario sc = named();
  sc.appliance_id = 0xa1b2c3d4;
  sc.domain = "site.example";
  auto server = start(sc);
  TestClient c;
  ASSERT_TRUE(c.connect(server->port(2)));
  ASSERT_TRUE(c.tls12()) << c.error();
  auto reply = c.open_session(kName, kAgent, kDesc);
  ASSERT_TRUE(reply) << c.error();
  // Login reply: appliance id, four reserved bytes, then the domain's length byte.
  Bytes head = reply->encode();
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{1, 0, 0, 0}));
  Bytes want{0xd4, 0xc3, 0xb2, 0xa1, 0, 0, 0, 0, 12};
  want.insert(want.end(), sc.domain.begin(), sc.domain.end());
  EXPECT_EQ(reply->payload, want);

  auto s = server->wait_authorised(kWait);
  ASSERT_TRUE(s);
  // 2 because the client connected to port(2).
  EXPECT_EQ(s->method(), 2);
  EXPECT_EQ(s->cipher(), "AES128-SHA");
  EXPECT_EQ(s->hello().name, kName);
  EXPECT_EQ(s->login().description, kDesc);

  // The server's keepalive carries flags 1. The client echoes it with flags 0 and the server sees
  // that echo. The client then sends the flags-1 message as its own, and the server answers with
  // flags 0.
  ASSERT_TRUE(s->send_keepalive());
  auto ka = c.recv();
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->encode(), (Bytes{5, 0, 1, 0, 0, 0, 0, 0}));
  Message echo = *ka;
  echo.flags = 0;
  ASSERT_TRUE(c.send(echo));
  auto got = s->wait_opcode(5, kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->flags, 0);

  ASSERT_TRUE(c.send(*ka));  // the client's own keepalive, answer requested
  auto answer = c.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->encode(), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s->counters().messages_in, 5u);  // hello, hello reply, login, two keepalives
  // gtest evaluates the streamed text only when the check fails, and a failure means the list is
  // non-empty, so front() is valid there.
  EXPECT_TRUE(s->problems().empty()) << s->problems().front();
}

// As a server does, the simulator reads from module 0 once the login is
// accepted (a name the device does not have); the answer is taken by the
// session and kept from the tests' view. A heartbeat before that read is a
// client fault, one after it is not.
TEST_F(KeysteadSim, ServerReadsAfterLoginAndHeartbeatsMustWaitForIt) {
  // early sends the heartbeat before the server's own read arrives; otherwise it is sent after the
  // client has answered that read.
  for (bool early : {true, false}) {
    Scenario sc = named();
    sc.command_blocks = true;
    auto server = start(sc);
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(2)));
    ASSERT_TRUE(c.tls12()) << c.error();
    Message hb;
    hb.opcode = 8;
    hb.payload = {1, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(c.open_session(kName, kAgent, kDesc)) << c.error();
    if (early) {
      ASSERT_TRUE(c.send(hb));
    }
    // The read arrives on the client whether or not a heartbeat went first. Its text runs from
    // payload byte 14 up to, but not including, the last byte.
    auto read = c.recv();
    ASSERT_TRUE(read) << c.error();
    ASSERT_EQ(read->opcode, 8);
    EXPECT_EQ(read->module, 0);
    ASSERT_GT(read->payload.size(), 14u);
    EXPECT_EQ(read->payload[0], 3);   // first and last piece
    EXPECT_EQ(read->payload[10], 1);  // a read
    EXPECT_EQ(std::string(read->payload.begin() + 14, read->payload.end() - 1), "NONE");
    // The answer is the output as an opcode-9 message, followed by an empty opcode-9 message.
    Message out, done;
    out.opcode = done.opcode = 9;
    out.payload = {'N', 'o', ' ', 's', 'u', 'c', 'h', ' ', 'f', 'i', 'l', 'e'};
    ASSERT_TRUE(c.send(out));
    ASSERT_TRUE(c.send(done));
    if (!early) {
      ASSERT_TRUE(c.send(hb));
    }
    auto s = server->wait_session(kWait);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_opcode(8, kWait));
    for (const Message& m : s->received()) EXPECT_NE(m.opcode, 9) << "the answer to the server's own read";
    auto p = s->problems();
    // Only the early order produces a problem, and exactly one.
    EXPECT_EQ(p.size(), early ? 1u : 0u);
    if (early && !p.empty()) {
      EXPECT_NE(p[0].find("heartbeat from module 0 before any command block"), std::string::npos);
    }
  }
}

TEST_F(KeysteadSim, FlagsEveryWrongByteOfTheOpening) {
  // Each case spoils one field between building the opening messages and sending them. what must
  // appear in the first problem the session reports.
  struct Case {
    const char* what;
    std::function<void(TestClient& c, Message& hello_reply, Message& login)> spoil;
  };
  const Case cases[] = {
      {"proof", [](TestClient&, Message& r, Message&) { r.module ^= 1; }},
      {"filler", [](TestClient&, Message&, Message& l) { l.payload[kName.size() + 10] ^= 1; }},
      {"name", [](TestClient&, Message&, Message& l) { l.payload[5] ^= 1; }},
      {"period", [](TestClient& c, Message&, Message& l) { l = c.make_login(kName, kAgent, kDesc, 60); }},
  };
  auto server = start(named());
  // Every case uses a fresh client against the same server. The opening is done by hand instead of
  // with open_session, so the spoil can act between its steps.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls12());
    ASSERT_TRUE(c.send(c.make_hello(kName)));
    auto first = c.recv();
    ASSERT_TRUE(first);
    Message hr = c.make_hello_reply(*first);
    Message login = c.make_login(kName, kAgent, kDesc);
    k.spoil(c, hr, login);
    ASSERT_TRUE(c.send(hr));
    ASSERT_TRUE(c.send(login));
    ASSERT_TRUE(c.recv());
    auto s = server->wait_session(kWait);
    ASSERT_TRUE(s);
    // The session still reaches authorised despite the spoiled field; the fault only shows up in
    // problems().
    ASSERT_TRUE(s->wait_phase(Phase::authorised, kWait));
    auto p = s->problems();
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p.front().find(k.what), std::string::npos) << p.front();
  }
}

TEST_F(KeysteadSim, PxpAfterTls10ModeCarriesChainsPartialRecordsAndKeys) {
  // The two standard TLS suite ids for AES-128 and AES-256 with SHA, which the server names as the
  // PXP ciphers checked below.
  for (uint16_t suite : {uint16_t(0x002f), uint16_t(0x0035)}) {
    SCOPED_TRACE(suite);
    Scenario sc = named(TlsMode::tls10);
    sc.tls10_suite = suite;
    auto server = start(sc);
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls10(suite)) << c.error();
    auto reply = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(reply) << c.error();
    auto s = server->wait_session(kWait);
    ASSERT_TRUE(s && s->wait_phase(Phase::authorised, kWait));
    EXPECT_EQ(s->cipher(), suite == 0x002f ? "PXP AES-128" : "PXP AES-256");

    ASSERT_TRUE(s->send_period(30));
    auto notice = c.recv();
    ASSERT_TRUE(notice) << c.error();
    // The 30 sent shows up as the third byte of the period notice.
    EXPECT_EQ(notice->payload, (Bytes{5, 1, 30, 0, 0, 0}));

    Message hb;  // a heartbeat: level, sequence, ids, value, one UI entry, info text
    hb.opcode = 8;
    hb.payload = {1, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 2, 0, 'o', 'k'};
    ASSERT_TRUE(c.send(hb));
    auto got = s->wait_opcode(8, kWait);
    ASSERT_TRUE(got);
    auto parsed = parse_heartbeat(*got);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->info, "ok");

    Message big;
    big.opcode = 10;
    big.payload.assign(40, 0x42);
    // The 40-byte message, partly protected, must still reach the client intact.
    ASSERT_TRUE(s->send_partly_protected(big));
    auto partial = c.recv();
    ASSERT_TRUE(partial) << c.error();
    EXPECT_EQ(partial->payload, big.payload);

    Bytes key = random_bytes(32);
    ASSERT_TRUE(s->send_key(key, 3));
    // Sealed before the client opened the key message: still the old key.
    Message late;
    late.opcode = 5;
    ASSERT_TRUE(c.send(late));
    auto k = c.recv();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->payload.size(), 33u);
    c.rekey(key);
    Message confirm;
    confirm.opcode = 7;
    ASSERT_TRUE(c.send(confirm));
    ASSERT_TRUE(s->wait_opcode(5, kWait));
    ASSERT_TRUE(s->wait_opcode(7, kWait));
    ASSERT_TRUE(s->send_keepalive());
    ASSERT_TRUE(c.recv()) << c.error();
    EXPECT_TRUE(s->problems().empty()) << s->problems().front();
  }
}

// Under a key the server sent, the client's confirmation comes first; any
// other record there is a client that switched too early.
TEST_F(KeysteadSim, RecordUnderASentKeyBeforeItsConfirmationIsBad) {
  auto server = start(named(TlsMode::tls10));
  TestClient c;
  ASSERT_TRUE(c.connect(server->port(1)));
  ASSERT_TRUE(c.tls10());
  ASSERT_TRUE(c.open_session(kName, kAgent, kDesc)) << c.error();
  auto s = server->wait_session(kWait);
  ASSERT_TRUE(s && s->wait_phase(Phase::authorised, kWait));
  Bytes key = random_bytes(32);
  // The client rekeys, then sends opcode 5 instead of the confirmation; the session must close and
  // report a bad record.
  ASSERT_TRUE(s->send_key(key, 3));
  ASSERT_TRUE(c.recv());
  c.rekey(key);
  Message early;
  early.opcode = 5;
  ASSERT_TRUE(c.send(early));
  EXPECT_TRUE(s->wait_closed(kWait));
  auto p = s->problems();
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.front().find("bad record from the client"), std::string::npos) << p.front();
}

TEST_F(KeysteadSim, LoginKeyCodesSwitchTheRecordKey) {
  // The login reply carries 32 bytes that, XORed with the client's session value, give login_key.
  // Code 1 then keys with the first 16 bytes and code 8 with all 32. The confirmation arriving
  // cleanly shows that the server switched the same way.
  for (uint8_t code : {uint8_t(1), uint8_t(8)}) {
    SCOPED_TRACE(int(code));
    Scenario sc = named(TlsMode::tls10);
    sc.login_code = code;
    sc.login_key = random_bytes(32);
    auto server = start(sc);
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls10());
    auto reply = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), 32u);
    Bytes key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = reply->payload[i] ^ c.session_value()[i];
    EXPECT_EQ(key, sc.login_key);
    key.resize(code == 1 ? 16 : 32);
    c.rekey(key);
    Message confirm;
    confirm.opcode = 7;
    ASSERT_TRUE(c.send(confirm));
    auto s = server->wait_session(kWait);
    ASSERT_TRUE(s && s->wait_opcode(7, kWait));
    EXPECT_TRUE(s->problems().empty()) << s->problems().front();
  }
}

TEST_F(KeysteadSim, UpgradePreamble) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
  Scenario sc = named();
  sc.upgrade_host = "ksupgrad";
  auto server = start(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(3)));
    EXPECT_EQ(c.upgrade(), answer);
    ASSERT_TRUE(c.tls12());
    auto r = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
  }
  {
    // The host name differs from sc.upgrade_host, so this session must record an "upgrade host"
    // problem.
    TestClient c;  // a different host
    ASSERT_TRUE(c.connect(server->port(3)));
    c.upgrade("otherhst");
  }
  // set_scenario affects only later connections. The third client gets an answer of the same
  // length that differs in exactly one byte.
  sc.upgrade_fault = true;
  server->set_scenario(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(3)));
    std::string got = c.upgrade();
    ASSERT_EQ(got.size(), answer.size());
    int diff = 0;
    for (size_t i = 0; i < got.size(); ++i) diff += got[i] != answer[i];
    EXPECT_EQ(diff, 1);
  }
  // Sessions come back in connection order; the third session is not examined.
  auto first = server->wait_session(kWait);
  auto second = server->wait_session(kWait);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->problems().empty());
  ASSERT_TRUE(second->wait_phase(Phase::upgraded, kWait));
  ASSERT_FALSE(second->problems().empty());
  EXPECT_NE(second->problems().front().find("upgrade host"), std::string::npos);
}

TEST_F(KeysteadSim, BadRecordsArriveAsTheClientMustRefuseThem) {
  struct Case {
    TlsMode tls;
    BadRecord kind;
    const char* client_error;  // as the test client reports it
  };
  const Case cases[] = {
      {TlsMode::tls12, BadRecord::major_version, "record version"},
      {TlsMode::tls12, BadRecord::minor_version, "record version"},
      {TlsMode::tls12, BadRecord::oversize, "Oversized payload."},
      {TlsMode::tls12, BadRecord::tls_mac, "TLS record refused"},
      {TlsMode::tls12, BadRecord::tls_short, "record does not hold one message"},
      {TlsMode::tls10, BadRecord::oversize, "Oversized payload."},
      {TlsMode::tls10, BadRecord::pxp_body_20, "PXP body length"},
      {TlsMode::tls10, BadRecord::pxp_checksum, "PXP checksum"},
      {TlsMode::tls10, BadRecord::pxp_length_over, "PXP header length"},
  };
  // Each case gets a fresh server and session on method 1. The client's recv must fail with
  // exactly the error text listed.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.client_error);
    auto server = start(named(k.tls));
    TestClient c;
    auto s = open(*server, c, 1, k.tls);
    ASSERT_TRUE(s) << c.error();
    ASSERT_TRUE(s->send_bad_record(k.kind));
    EXPECT_FALSE(c.recv());
    EXPECT_EQ(c.error(), k.client_error);
  }
  // Faults of the other protection are refused rather than sent wrongly.
  auto server = start(named(TlsMode::tls10));
  TestClient c;
  auto s = open(*server, c, 1, TlsMode::tls10);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->send_bad_record(BadRecord::tls_mac));
}

TEST_F(KeysteadSim, FragmentedAndPackedRecordsDecode) {
  auto server = start(named(TlsMode::tls10));
  TestClient c;
  auto s = open(*server, c, 1, TlsMode::tls10);
  ASSERT_TRUE(s);
  size_t before = c.reads().size();
  Message ka;
  ka.opcode = 5;
  ka.flags = 1;
  bool sent = false;
  // send_fragmented returns only after its last delayed byte, so it runs on its own thread while
  // the client reads at the same time.
  std::thread sender([&] { sent = s->send_fragmented(ka); });
  auto m = c.recv();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(m) << c.error();
  EXPECT_EQ(m->opcode, 5);
  // 21 bytes sent one by one, 5 ms apart: most of them arrive on their own.
  EXPECT_GT(c.reads().size() - before, 10u);

  Message added;
  added.opcode = 10;
  added.payload = {1};
  // Both messages must come in one read of 42 bytes, two 21-byte records.
  ASSERT_TRUE(s->send_together(ka, added));
  auto a = c.recv(), b = c.recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->opcode, 5);
  EXPECT_EQ(b->payload, Bytes{1});
  EXPECT_EQ(c.reads().back(), 21u + 21u);
}

TEST_F(KeysteadSim, HandshakeFaults) {
  struct Case {
    HandshakeFault fault;
    std::function<bool(const std::vector<Bytes>& records)> seen;
  };
  // Scans each handshake record (content type 22) from byte 5, stepping over each message by its
  // 4-byte header plus its 24-bit length. It returns the bytes from the first message of the given
  // type to the end of its record, or an empty vector if there is none.
  auto message = [](const std::vector<Bytes>& recs, uint8_t type) -> Bytes {
    for (const Bytes& r : recs)
      for (size_t pos = 5; r[0] == 22 && pos + 4 <= r.size(); pos += 4 + (r[pos + 1] << 16 | r[pos + 2] << 8 | r[pos + 3]))
        if (r[pos] == type) return Bytes(r.begin() + pos, r.end());
    return {};
  };
  // Handshake types used: 2 ServerHello, 11 Certificate, 13 CertificateRequest, 14
  // ServerHelloDone. The alert case expects a single fatal alert record with description 40. In a
  // ServerHello, bytes 4 and 5 hold the version, and byte 38 (4 header + 2 version + 32 random)
  // holds the session id length.
  const Case cases[] = {
      {HandshakeFault::fatal_alert,
       [](const std::vector<Bytes>& r) { return r.size() == 1 && r[0] == Bytes{21, 3, 3, 0, 2, 2, 40}; }},
      {HandshakeFault::fail_certificate,
       [&](const std::vector<Bytes>& r) {
         Bytes m = message(r, 11);
         return m.size() >= 18 && Bytes(m.begin() + 10, m.begin() + 18) == Bytes{'F', 'A', 'I', 'L', 0, 0, 0, 0};
       }},
      {HandshakeFault::version_0302,
       [&](const std::vector<Bytes>& r) { Bytes m = message(r, 2); return m.size() > 6 && m[4] == 3 && m[5] == 2; }},
      {HandshakeFault::session_id_16,
       [&](const std::vector<Bytes>& r) { Bytes m = message(r, 2); return m.size() > 38 && m[38] == 16; }},
      {HandshakeFault::certificate_request,
       [&](const std::vector<Bytes>& r) { return !message(r, 13).empty() && !message(r, 14).empty(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.fault));
    Scenario sc = named();
    sc.handshake_fault = k.fault;
    auto server = start(sc);
    TestClient raw;
    ASSERT_TRUE(raw.connect(server->port(2)));
    ASSERT_TRUE(raw.send_client_hello());
    std::vector<Bytes> records;
    while (auto r = raw.recv_record(Millis(300))) records.push_back(*r);
    EXPECT_TRUE(k.seen(records));
  }
}

// The link's own ClientHello (three suites, signature_algorithms only, no
// renegotiation signal) is enough for the libssl path.
TEST_F(KeysteadSim, Tls12AcceptsTheLinksClientHello) {
  auto server = start(named());
  TestClient raw;
  ASSERT_TRUE(raw.connect(server->port(1)));
  ASSERT_TRUE(raw.send_client_hello());
  auto hello = raw.recv_record();
  ASSERT_TRUE(hello);
  // Minimum size: 5 record header, 4 handshake header, 2 version, 32 random, 1 session id length
  // and 2 for the suite. The id length sits at byte 43, so the chosen suite is at 44 + sid.
  ASSERT_GE(hello->size(), 5u + 4 + 2 + 32 + 1 + 2);
  EXPECT_EQ((*hello)[5], 2);  // ServerHello
  EXPECT_EQ((*hello)[9], 3);
  EXPECT_EQ((*hello)[10], 3);
  size_t sid = (*hello)[43];
  EXPECT_TRUE(sid == 0 || sid == 32);
  EXPECT_EQ((*hello)[44 + sid], 0x00);
  EXPECT_EQ((*hello)[45 + sid], 0x2f);
  auto s = server->wait_session(kWait);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client_hello().suites, (std::vector<uint16_t>{0x2f, 0x3d, 0x35}));
  EXPECT_EQ(s->client_hello().extensions, (std::vector<uint16_t>{13}));
}

TEST_F(KeysteadSim, OpeningAnswersByScenario) {
  Scenario sc = named();
  // One busy answer first: status 2 with the delay in flags (7). The repeated hello is then
  // accepted, with a payload of first_reply_size bytes.
  sc.busy_count = 1;
  sc.busy_seconds = 7;
  sc.first_reply_size = 35;
  auto server = start(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls12());
    ASSERT_TRUE(c.send(c.make_hello(kName)));
    auto busy = c.recv();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 2);
    EXPECT_EQ(busy->flags, 7);
    ASSERT_TRUE(c.send(c.make_hello(kName)));  // the hello again after the delay
    auto accepted = c.recv();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 0);
    EXPECT_EQ(accepted->module, 0x04);
    EXPECT_EQ(accepted->payload.size(), 35u);
  }
  // Each set_scenario is followed by a new client, because only later connections see the change.
  sc = named();
  sc.first_reply_code = 7;
  server->set_scenario(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls12());
    auto r = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->opcode, 0);
    EXPECT_EQ(r->status, 7);
  }
  sc = named();
  sc.login_code = 4;
  sc.long_bar = true;
  server->set_scenario(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls12());
    auto r = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->opcode, 1);
    EXPECT_EQ(r->status, 0x14);
    EXPECT_TRUE(r->payload.empty());
  }
  sc = named();
  sc.answer_hello = false;
  server->set_scenario(sc);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(server->port(1)));
    ASSERT_TRUE(c.tls12());
    ASSERT_TRUE(c.send(c.make_hello(kName)));
    // With answer_hello off, nothing comes back and the client times out after 500 ms.
    EXPECT_FALSE(c.recv(Millis(500)));
    EXPECT_EQ(c.error(), "time-out");
  }
}

TEST_F(KeysteadSim, SilenceResetAndCommandResults) {
  auto server = start(named());
  TestClient c;
  auto s = open(*server, c, 2, TlsMode::tls12);
  ASSERT_TRUE(s);

  // A read command. The client answers with its output and then an empty opcode-9 message, which
  // marks the result completed.
  ASSERT_TRUE(s->send_command(1, "SYSLOG"));
  auto piece = c.recv();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->payload[0], 3);  // first and last piece
  Message out;
  out.opcode = 9;
  out.payload = {'l', 'o', 'g'};
  ASSERT_TRUE(c.send(out));
  out.payload.clear();
  ASSERT_TRUE(c.send(out));
  auto result = s->wait_command_result(kWait);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->completed);
  EXPECT_EQ(result->output, (Bytes{'l', 'o', 'g'}));

  // While silent, the session keeps reading and recording messages but sends no answers.
  s->set_silent(true);
  Message ka;
  ka.opcode = 5;
  ka.flags = 1;
  ASSERT_TRUE(c.send(ka));
  EXPECT_FALSE(c.recv(Millis(500)));
  EXPECT_EQ(c.error(), "time-out");
  EXPECT_TRUE(s->wait_opcode(5, kWait));  // still read and kept

  // reset shows up on the client as a connection reset, and on the session as closed.
  s->reset();
  EXPECT_FALSE(c.recv());
  EXPECT_EQ(c.error(), "recv: Connection reset by peer");
  EXPECT_TRUE(s->wait_closed(kWait));
}

// keystead-sim as a program: ephemeral ports on its standard output, the
// step script after login, and the log file.
TEST_F(KeysteadSim, ProgramServesAndLogs) {
  std::string log = g_dir + "/sim.log", out = g_dir + "/sim.out";
  // Port 1 on 0 picks an ephemeral port, and ports 2 and 3 are off. --no-command-blocks matches
  // named(). --after-login period=30 sends the period notice, and --keepalive-every 1 should bring
  // a keepalive within 3 s.
  std::vector<std::string> args = {KEYSTEAD_SIM_PROGRAM, "--cert", g_leaf.cert, "--key", g_leaf.key,
                                   "--port1", "0", "--port2", "off", "--port3", "off", "--quiet",
                                   "--log", log, "--expect-name", kName, "--no-command-blocks", "--after-login", "period=30",
                                   "--keepalive-every", "1"};
  std::vector<char*> argv;
  // data() gives writable pointers into args, which stay valid while args lives.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, descriptor 1 is opened onto the out file, so the port line can be read from it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  unsigned port = 0;
  // Polls up to 100 times, 50 ms apart, until the first line parses as word, method, word, port.
  for (int i = 0; i < 100 && !port; ++i) {
    std::ifstream f(out);
    std::string word;
    int method;
    if (f >> word >> method >> word >> port) break;
    port = 0;
    usleep(50000);
  }
  ASSERT_NE(port, 0u);
  {
    TestClient c;
    ASSERT_TRUE(c.connect(uint16_t(port)));
    ASSERT_TRUE(c.tls12());
    auto r = c.open_session(kName, kAgent, kDesc);
    ASSERT_TRUE(r);
    auto notice = c.recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->payload, (Bytes{5, 1, 30, 0, 0, 0}));
    auto ka = c.recv(Millis(3000));
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka->encode(), (Bytes{5, 0, 1, 0, 0, 0, 0, 0}));
  }
  // After SIGTERM the program must exit with status 0, and its log must hold the login line and no
  // PROBLEM.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("login '" + kName + "' agent '" + kAgent + "'"), std::string::npos) << ss.str();
  EXPECT_EQ(ss.str().find("PROBLEM"), std::string::npos) << ss.str();
}

// ---------------------------------------------------------------- relay side

Message frame(uint8_t type, uint8_t op, uint16_t ch, Bytes payload = {}) {
  // type goes in opcode, op in status and the channel number in channel.
  Message m;
  m.opcode = type;
  m.status = op;
  m.channel = ch;
  m.payload = std::move(payload);
  return m;
}

Bytes addr8(const char* ip, uint16_t port) {
  // Four leading bytes, the second pair being the port high byte first (80 gives 0, 80), followed
  // by the four IPv4 bytes in network order.
  Bytes b = {8, 1, uint8_t(port >> 8), uint8_t(port)};
  in_addr a{};
  inet_aton(ip, &a);
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
  return b;
}

uint32_t ip_of(const char* ip) {
  // s_addr is in network byte order, the form the relay scenario fields are given in.
  in_addr a{};
  inet_aton(ip, &a);
  return a.s_addr;
}

// A loopback listener and a connected UDP echo: the "devices".
struct Devices {
  // A TCP listener on a loopback ephemeral port, which the tests accept on themselves, and a UDP
  // socket whose thread sends back the first half of each datagram. For example, 10000 bytes in
  // gives 5000 bytes back.
  int tcp = -1, udp = -1;
  uint16_t tcp_port = 0, udp_port = 0;
  std::thread echo;
  std::atomic<bool> stop{false};
  Devices() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    tcp = socket(AF_INET, SOCK_STREAM, 0);
    bind(tcp, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(tcp, 4);
    getsockname(tcp, reinterpret_cast<sockaddr*>(&sin), &len);
    tcp_port = ntohs(sin.sin_port);
    // Cleared so the UDP socket gets its own ephemeral port instead of the TCP one.
    sin.sin_port = 0;
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    getsockname(udp, reinterpret_cast<sockaddr*>(&sin), &len);
    udp_port = ntohs(sin.sin_port);
    echo = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        timeval tv{0, 50000};
        // The 50 ms receive timeout lets the loop notice stop even when nothing arrives.
        setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(udp, buf.data(), size_t(n) / 2, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Devices() {
    // The echo thread is stopped and joined before its socket is closed.
    stop = true;
    echo.join();
    close(tcp);
    close(udp);
  }
};

class KeysteadRelay : public KeysteadSim {
 protected:
  Devices dev;
  // One relay list record covering port range 80 to 80. Two endpoints map site addresses to the
  // devices' ports, the one pointing at the UDP port marked true. The agent check is left to the
  // site by clearing the description.
  Scenario relay_scenario() {
    Scenario sc = named();
    RelayRecordSpec r;
    r.given = ip_of("192.168.1.17");
    r.lan = ip_of("10.127.128.140");
    r.ranges = {{80, 80}};
    sc.site.records = {relay_list_record(r)};
    sc.site.endpoints = {{ip_of("192.168.1.17"), 80, dev.tcp_port, false},
                         {ip_of("192.168.1.20"), 5000, dev.udp_port, true}};
    sc.site.liveness_seconds = 0;
    // The site checks the relay connection's agent itself.
    sc.expect.description.clear();
    return sc;
  }
  // The driver's relay connection logs in as its own agent.
  static constexpr const char* kDriverAgent = "Fernlock";
  static Bytes session_request(const std::string& hex_id, const std::string& label = "7310:ab [bench]") {
    // Texts are prefixed by a one-byte length, so the id and the label must be under 256 bytes.
    // The fixed bytes around them are passed through unchanged.
    Bytes p = {1, 0, 2, 0, 3, 'd', 'e', 'v'};
    p.push_back(uint8_t(hex_id.size()));
    p.insert(p.end(), hex_id.begin(), hex_id.end());
    p.insert(p.end(), {0, 0});  // short text, second text
    p.push_back(uint8_t(label.size()));
    p.insert(p.end(), label.begin(), label.end());
    p.insert(p.end(), {0, 0});  // account, device name
    for (uint8_t b : {7, 6, 0x0f, 0, 0, 0, 3, 0}) p.push_back(b);
    return p;
  }
  // Opens a relay session and reads the relay list up to its end.
  std::vector<Message> open_relay(Server& srv, TestClient& c) {
    // Logs in with kDriverAgent as the description and sends the session request with flags 1. It
    // then collects messages up to and including the empty opcode-8 message that ends the list.
    // Checks use EXPECT, so a failed recv just ends the loop with a shorter list.
    auto s = open(srv, c, 1, TlsMode::tls12, kDriverAgent);
    EXPECT_TRUE(s);
    Message req = frame(22, 1, 0, session_request("4711"));
    req.flags = 1;
    EXPECT_TRUE(c.send(req));
    auto open_answer = c.recv();
    EXPECT_TRUE(open_answer && open_answer->opcode == 22 && open_answer->status == 0);
    std::vector<Message> list;
    while (auto m = c.recv()) {
      list.push_back(*m);
      if (m->opcode == 8 && m->payload.empty()) break;
    }
    return list;
  }
};

TEST_F(KeysteadRelay, ActivationAnswersAndRefusals) {
  Scenario sc = relay_scenario();
  sc.site.token = "tok";
  auto srv = start(sc);
  TestClient c;
  ASSERT_TRUE(open(*srv, c, 1, TlsMode::tls12));
  // The answer must echo flags 7 with status 0. Its payload, checked below, holds one-byte-length
  // texts and ends with sc.site.token.
  Message act = frame(22, 1, 0, {9, 9, 9, 9, 0x11, 0x47, 0, 0, 0, 0, 0, 0});
  act.flags = 7;
  ASSERT_TRUE(c.send(act));
  auto r = c.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opcode, 22);
  EXPECT_EQ(r->flags, 7);
  EXPECT_EQ(r->status, 0);
  Bytes want = {0, 0, 0, 0, 4, 'p', 'a', 't', 'h', 5, 'p', 'l', 'c', '-', '7', 1, 0,
                4, '4', '7', '1', '1', 2, 's', 't', 3, 't', 'o', 'k'};
  EXPECT_EQ(r->payload, want);

  // The status change is seen only by the second connection.
  sc.site.activation_status = 5;
  srv->set_scenario(sc);
  TestClient c2;
  ASSERT_TRUE(open(*srv, c2, 1, TlsMode::tls12));
  ASSERT_TRUE(c2.send(act));
  r = c2.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 5);
}

TEST_F(KeysteadRelay, RelayListChannelsUdpAndPing) {
  auto srv = start(relay_scenario());
  TestClient c;
  auto list = open_relay(*srv, c);
  // The single relay record plus the empty message that ends the list; the record payload is 70
  // bytes.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Bytes(list[0].payload.begin(), list[0].payload.begin() + 8), (Bytes{8, 0, 'V', 4, 0, 0, 0, 0}));
  EXPECT_EQ(list[0].payload.size(), 8u + 62u);

  // A channel to the TCP device: opened, data both ways, closed by the device.
  Bytes open_req = {1, 0x10, 0, 0};
  for (const Bytes& a : {addr8("192.168.1.17", 80), addr8("10.127.128.130", 5000)}) open_req.insert(open_req.end(), a.begin(), a.end());
  ASSERT_TRUE(c.send(frame(2, 0, 0x100, open_req)));
  auto r = c.recv();
  ASSERT_TRUE(r && r->opcode == 2 && r->status == 0);
  // The accept succeeds only because the simulator connected out to the TCP device.
  int dfd = accept(dev.tcp, nullptr, nullptr);
  ASSERT_GE(dfd, 0);
  ASSERT_TRUE(c.send(frame(1, 1, 0x100)));
  ASSERT_TRUE(c.send(frame(0, 0, 0x100, {'h', 'i'})));
  char got[4] = {};
  ASSERT_EQ(read(dfd, got, 2), 2);
  EXPECT_STREQ(got, "hi");
  ASSERT_EQ(write(dfd, "yo", 2), 2);
  // The device closes after writing, so the client gets the data and then a type-3 frame for
  // channel 0x100.
  close(dfd);
  r = c.recv();
  ASSERT_TRUE(r && r->opcode == 0);
  EXPECT_EQ(r->payload, (Bytes{'y', 'o'}));
  r = c.recv();
  ASSERT_TRUE(r && r->opcode == 3 && r->channel == 0x100);

  // An open to an address without a device is refused.
  Bytes bad = {1, 0x10, 0, 0};
  // Port 81 has no endpoint, so the open is answered with status 1.
  for (const Bytes& a : {addr8("192.168.1.17", 81), addr8("10.127.128.130", 5001)}) bad.insert(bad.end(), a.begin(), a.end());
  ASSERT_TRUE(c.send(frame(2, 0, 0x101, bad)));
  r = c.recv();
  ASSERT_TRUE(r && r->opcode == 2 && r->status == 1);

  // A UDP slot: 10,000 bytes out in pieces cut from the end, 5,000 back.
  Bytes slot = {2, 0x20, 0, 0};
  Bytes to = addr8("192.168.1.20", 5000);
  slot.insert(slot.end(), to.begin(), to.end());
  ASSERT_TRUE(c.send(frame(6, 0, 0x100, slot)));
  Bytes dgram(10000);
  for (size_t i = 0; i < dgram.size(); i++) dgram[i] = uint8_t(i * 3);
  // The datagram goes out in pieces taken from its end: ops 1 and 2 carry 4096 bytes each (from
  // 5904 to 10000, then from 1808 to 5904). The last piece starts with its length little endian
  // ({0x10, 0x07} is 0x0710, 1808), then the first 1808 bytes, then the peer address.
  ASSERT_TRUE(c.send(frame(4, 1, 0x100, Bytes(dgram.begin() + 5904, dgram.end()))));
  ASSERT_TRUE(c.send(frame(4, 2, 0x100, Bytes(dgram.begin() + 1808, dgram.begin() + 5904))));
  Bytes last = {0x10, 0x07};
  last.insert(last.end(), dgram.begin(), dgram.begin() + 1808);
  Bytes peer = addr8("10.127.128.130", 40000);
  last.insert(last.end(), peer.begin(), peer.end());
  ASSERT_TRUE(c.send(frame(4, 3, 0x100, last)));
  Bytes back;
  // Replies arrive in the same order. Ops 1 and 2 are prepended whole; the final piece is cut by
  // its length field, and what follows it must be the peer address.
  while (auto m = c.recv()) {
    ASSERT_EQ(m->opcode, 5);
    if (m->status == 1 || m->status == 2) {
      back.insert(back.begin(), m->payload.begin(), m->payload.end());
      continue;
    }
    size_t n = size_t(m->payload[0] | m->payload[1] << 8);
    back.insert(back.begin(), m->payload.begin() + 2, m->payload.begin() + 2 + long(n));
    EXPECT_EQ(Bytes(m->payload.begin() + 2 + long(n), m->payload.end()), peer);
    break;
  }
  EXPECT_EQ(back, Bytes(dgram.begin(), dgram.begin() + 5000));

  // An echo request gets its reply with TTL 61 and valid checksums.
  Bytes ping = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 1, 0, 0, 10, 127, 128, 130, 10, 127, 128, 150,
                8, 0, 0, 0, 0, 7, 0, 1, 'a', 'b', 'c', 'd'};
  ASSERT_TRUE(c.send(frame(16, 0, 0, ping)));
  r = c.recv();
  ASSERT_TRUE(r && r->opcode == 16);
  EXPECT_EQ(r->payload[8], 61);
  EXPECT_EQ(Bytes(r->payload.begin() + 12, r->payload.begin() + 20),
            (Bytes{10, 127, 128, 150, 10, 127, 128, 130}));
  EXPECT_EQ(r->payload[20], 0);

  // Last session started; a type-9 frame from the server must reach the client.
  auto s = srv->sessions().back();
  EXPECT_TRUE(s->relay_live());
  EXPECT_TRUE(s->problems().empty());
  ASSERT_TRUE(s->send_frame(9, 1, 0));
  r = c.recv();
  ASSERT_TRUE(r && r->opcode == 9 && r->status == 1);
}

TEST_F(KeysteadRelay, RefusedSessionAndWrongDevice) {
  Scenario sc = relay_scenario();
  // A refused session status must reach the client; the relay does not go live, and one problem
  // names the id.
  sc.site.session_status = 4;
  auto srv = start(sc);
  TestClient c;
  auto s = open(*srv, c, 1, TlsMode::tls12, kDriverAgent);
  ASSERT_TRUE(s);
  Message req = frame(22, 1, 0, session_request("4712"));
  req.flags = 1;
  ASSERT_TRUE(c.send(req));
  auto r = c.recv();
  ASSERT_TRUE(r && r->opcode == 22 && r->status == 4);
  EXPECT_FALSE(s->relay_live());
  ASSERT_EQ(s->problems().size(), 1u);
  EXPECT_NE(s->problems()[0].find("4712"), std::string::npos);
}

// What the site checks of the driver's relay connection: its own agent, the
// client label, and keep-alives answered on that connection.
TEST_F(KeysteadRelay, DriverAgentLabelAndKeepalives) {
  // Each case gets a fresh server. The relay goes live even when a problem is recorded, so
  // wait_relay_live covers both outcomes. A label with a newline counts as having no client label.
  const struct {
    const char* desc;
    const char* label;
    const char* problem;  // null: none
  } cases[] = {
      {"Fernlock", "7310:ab [bench]", nullptr},
      {"Bench [host]", "7310:ab [bench]", "not the driver's agent"},
      {"Fernlock", "", "without a client label"},
      {"Fernlock", "7310:ab\n [bench]", "without a client label"},
  };
  for (const auto& k : cases) {
    auto srv = start(relay_scenario());
    TestClient c;
    auto s = open(*srv, c, 1, TlsMode::tls12, k.desc);
    ASSERT_TRUE(s);
    Message req = frame(22, 1, 0, session_request("4711", k.label));
    req.flags = 1;
    ASSERT_TRUE(c.send(req));
    ASSERT_TRUE(s->wait_relay_live(kWait));
    auto problems = s->problems();
    if (!k.problem) {
      EXPECT_TRUE(problems.empty()) << problems[0];
    } else {
      ASSERT_EQ(problems.size(), 1u) << k.desc << " " << k.label;
      EXPECT_NE(problems[0].find(k.problem), std::string::npos) << problems[0];
    }
  }
  auto srv = start(relay_scenario());
  TestClient c;
  auto list = open_relay(*srv, c);
  auto s = srv->sessions().back();
  Message alive = frame(22, 0, 0, {});
  alive.flags = 2;
  ASSERT_TRUE(c.send(alive));
  std::optional<Message> r;
  // Skips the other messages until the keepalive answer carrying flags 2.
  while ((r = c.recv()) && !(r->opcode == 22 && r->flags == 2)) {
  }
  ASSERT_TRUE(r);
  // After this the site sends no answer but still counts the keepalive, so the counter must reach
  // 2 within 500 polls of 10 ms.
  s->set_relay_keepalive_silent(true);
  ASSERT_TRUE(c.send(alive));
  for (int i = 0; i < 500 && s->relay_keepalives() < 2; i++) std::this_thread::sleep_for(Millis(10));
  EXPECT_EQ(s->relay_keepalives(), 2u);
}

}  // namespace
