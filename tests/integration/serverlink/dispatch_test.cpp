// The server drives the device over a live link: command blocks, notices,
// unknown opcodes and module indexes, reconnect orders, over TLS 1.2 and over
// PXP records.
#include <map>
#include <sstream>

#include "link_fixture.h"

namespace {

using namespace linktest;

// The largest piece of command output.
constexpr size_t kMaxPiece = 4064;

class Driven : public Link, public ::testing::WithParamInterface<TlsMode> {
 protected:
    std::shared_ptr<Session> s;
    Program* p = nullptr;

    void start() {
        Server& srv = serve(scenario(GetParam()));
        p = &core(method1(srv), 1);
        s = srv.wait_authorised(20s);
        ASSERT_TRUE(s);
        ASSERT_FALSE(p->wait("Keystead Connected", 5s).empty());
    }
    CommandResult run(uint8_t kind, const std::string& name, const std::string& data = "") {
        EXPECT_TRUE(s->send_command(kind, name, Bytes(data.begin(), data.end())));
        auto r = s->wait_command_result(10s);
        EXPECT_TRUE(r) << name << ": no answer";
        return r ? *r : CommandResult{};
    }
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    // The answer status of the next opcode 10 message for a module.
    std::optional<uint8_t> status_answer(uint8_t module) {
        auto m = s->wait_message([&](const Message& m) { return m.opcode == 10 && m.module == module; }, 5s);
        if (!m) return std::nullopt;
        return m->status;
    }
};

struct CommandRow {
    const char* name;
    uint8_t kind;
    const char* block;
    const char* data;
    int status;          // 0: completed
    const char* output;  // the output begins with it ("" none expected)
    const char* log;     // a line the core logs
};

TEST_P(Driven, CommandBlocks) {
    start();
    const CommandRow rows[] = {
        {"syslog", 1, "SYSLOG", "", 0, "", "Keystead Connected"},
        {"config", 1, "CONFIG", "", 0, "Windows Registry Editor Version 5.00\r\n", ""},
        {"backup", 1, "BACKUP", "", 0, "Windows Registry Editor Version 5.00\r\n", ""},
        {"unknown name", 1, "SYSLOGX", "", 0, "No such file", ""},
        {"config write", 2, "CONFIG", "\"Language\"=\"de\"\r\n", 0, "", ""},
        {"firmware", 2, "FIRMWARE", "SETCffs", 174, "",
         "Firmware upgrade inhibited: Can only be performed when running as a service"},
        {"unknown write", 2, "NVRAM", "x", 174, "", ""},
        {"unknown action", 3, "HALT", "", 174, "", ""},
    };
    for (const CommandRow& r : rows) {
        SCOPED_TRACE(r.name);
        size_t mark = p->mark();
        CommandResult res = run(r.kind, r.block, r.data);
        if (r.status) {
            EXPECT_EQ(res.error, r.status);
        } else {
            EXPECT_TRUE(res.completed);
            EXPECT_EQ(res.error, 0);
        }
        if (r.output[0]) {
            EXPECT_EQ(text(res.output).rfind(r.output, 0), 0u) << text(res.output);
        }
        if (r.log[0]) {
            EXPECT_FALSE(p->wait(r.log, 5s, r.kind == 1 ? 0 : mark).empty()) << r.log;
        }
        if (r.kind == 1 && std::string(r.block) == "SYSLOG") {
            // "%b %d %H:%M:%S " in front of every line.
            static const std::regex line("^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
            std::string out = text(res.output);
            EXPECT_TRUE(std::regex_search(out, line)) << out.substr(0, 80);
            EXPECT_EQ(out.back(), '\n');
        }
    }
    // The write took: a second read shows it.
    CommandResult cfg = run(1, "CONFIG");
    EXPECT_NE(text(cfg.output).find("\"Language\"=\"de\"\r\n"), std::string::npos) << text(cfg.output);

    // Long output in pieces of at most 4064 bytes, then the header-only end.
    // Distinct log lines (identical ones are folded): bad module indexes.
    for (int mod = 3; mod < 120; mod++) {
        ASSERT_TRUE(s->send_keepalive(true, uint8_t(mod)));
        ASSERT_EQ(status_answer(uint8_t(mod)), std::optional<uint8_t>(241));
    }
    CommandResult log = run(1, "SYSLOG");
    EXPECT_TRUE(log.completed);
    EXPECT_GT(log.output.size(), kMaxPiece) << "the log should need more than one piece";
    size_t largest = 0, pieces = 0;
    for (const Message& m : s->received())
        if (m.opcode == 9) {
            largest = std::max(largest, m.payload.size());
            pieces++;
        }
    EXPECT_LE(largest, kMaxPiece);
    EXPECT_GT(pieces, 2u);
    expect_clean(s);
}

TEST_P(Driven, BadPiecesAreAnsweredAndTheLinkStays) {
    start();
    // A piece without the first flag while nothing is open: ignored.
    Message later;
    later.opcode = 8;
    later.payload = {2, 9, 0, 0, 0, 0, 'x', 'y'};
    ASSERT_TRUE(s->send(later));
    // A kind that does not exist, and a name longer than the body.
    for (const auto& pieces : {command_block(9, "SYSLOG", {}, 70), command_block(1, "SYSLOG", {}, 71)}) {
        Message m = pieces[0];
        if (m.payload[10] == 1) m.payload[13] = 200;  // name length 200 in a short body
        ASSERT_TRUE(s->send(m));
        auto r = s->wait_command_result(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 174);
        EXPECT_TRUE(r->output.empty()) << "the ignored piece must not have answered";
    }
    EXPECT_FALSE(p->wait("command error: unknown", 5s).empty());
    EXPECT_FALSE(p->wait("command error: bad format", 5s).empty());
    // Pieces out of order: a second first piece while a write is open aborts
    // it; so does a piece of another command.
    for (bool other_id : {false, true}) {
        auto write = command_block(2, "CONFIG", Bytes(6000, 'a'), other_id ? 80 : 81);
        ASSERT_EQ(write.size(), 2u);
        ASSERT_TRUE(s->send(write[0]));
        Message intruder = other_id ? command_block(2, "CONFIG", Bytes(6000, 'b'), 99)[1]
                                    : command_block(1, "SYSLOG", {}, 82)[0];
        ASSERT_TRUE(s->send(intruder));
        auto r = s->wait_command_result(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 175);
    }
    EXPECT_FALSE(p->wait("command error: bad state. iwf=1 ok=1", 5s).empty());
    // The link still serves commands.
    CommandResult ok = run(1, "SYSLOGX");
    EXPECT_TRUE(ok.completed);
    EXPECT_EQ(text(ok.output), "No such file");
    // Unknown opcodes and bad module indexes.
    for (uint8_t op : {6, 13, 19, 25, 255}) {
        Message m;
        m.opcode = op;
        ASSERT_TRUE(s->send(m));
        EXPECT_EQ(status_answer(0), std::optional<uint8_t>(243)) << int(op);
    }
    for (uint8_t mod : {3, 200}) {
        ASSERT_TRUE(s->send_keepalive(true, mod));
        EXPECT_EQ(status_answer(mod), std::optional<uint8_t>(241)) << int(mod);
    }
    EXPECT_FALSE(p->wait("Bad module index #3/5", 5s).empty());
    EXPECT_FALSE(s->closed());
    expect_clean(s);
}

TEST_P(Driven, NoticesAndLogo) {
    start();
    struct Row {
        const char* step;
        std::vector<const char*> logs;
    };
    const Row rows[] = {
        {"added", {"Added to Keystead", "Approved by Keystead Administrator", "KSS[4]=+"}},
        {"deleted", {"Deleted from Keystead", "Approval revoked by Keystead Administrator", "KSS[4]=-"}},
        {"token-unknown", {"Unrecognized Keystead Domain Token: '****'", "KSS[4]=-"}},
        {"domain=9:corp.test", {"Auto attached to domain corp.test", "Approved by Keystead Administrator", "KSS[4]=+"}},
        {"domain=14:corp.test", {"Attached to domain corp.test", "Relay Services authorized", "KSS[5]=+"}},
    };
    for (const Row& r : rows) {
        size_t mark = p->mark();
        std::string err;
        ASSERT_TRUE(run_step(*s, r.step, &err)) << err;
        for (const char* l : r.logs) EXPECT_FALSE(p->wait(l, 5s, mark).empty()) << r.step << ": " << l;
    }
    // Heartbeat period: the link answers with a keepalive of its own that asks
    // for no answer.
    ASSERT_TRUE(s->send_period(30));
    auto ka = s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 5s);
    EXPECT_TRUE(ka);

    // Logo: the notice makes the device ask for the image by name, the server
    // sends it as a LOGO write, and the same notice then asks for nothing.
    ASSERT_TRUE(s->send_domain(9, "corp.test", 0, "brand.png", 0x77));
    auto ask = s->wait_message([](const Message& m) { return m.opcode == 8 && !m.payload.empty() && m.payload[0] == 3; },
                               5s);
    ASSERT_TRUE(ask);
    const std::string want("\x03\x01\x04\x09LOGObrand.png", 17);
    EXPECT_EQ(text(ask->payload), want);
    EXPECT_FALSE(p->wait("Update logo: brand.png", 5s).empty());
    CommandResult put = run(2, "LOGO", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9000, 'i'));
    EXPECT_TRUE(put.completed);
    size_t mark = p->mark();
    ASSERT_TRUE(s->send_domain(9, "corp.test", 0, "brand.png", 0x77));
    EXPECT_FALSE(p->wait("Auto attached to domain corp.test", 5s, mark).empty());
    EXPECT_FALSE(s->wait_message([](const Message& m) { return m.opcode == 8 && !m.payload.empty() && m.payload[0] == 3; },
                                 2s))
        << "the stored logo must not be asked for again";
    EXPECT_FALSE(p->seen("Update logo", mark));

    // The device's info text closes its heartbeat: one "key=value" line per
    // key, in this order.
    auto hb = s->wait_message([](const Message& m) { return m.opcode == 8 && !m.payload.empty() && m.payload[0] == 1; },
                              20s);
    ASSERT_TRUE(hb);
    auto h = parse_heartbeat(*hb);
    ASSERT_TRUE(h);
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    std::istringstream in(h->info);
    for (std::string l; std::getline(in, l);) {
        size_t eq = l.find('=');
        ASSERT_NE(eq, std::string::npos) << l;
        keys.push_back(l.substr(0, eq));
        values[keys.back()] = l.substr(eq + 1);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "name", "dev", "os", "uptime", "time", "status", "ksip"}))
        << h->info;
    EXPECT_EQ(values["dev"], "10.127.128.130");
    EXPECT_EQ(values["os"].rfind("Linux ", 0), 0u);
    EXPECT_EQ(values["ksip"], method1(*server_));
    EXPECT_EQ(values["status"], "0");
    expect_clean(s);
}

TEST_P(Driven, RebootReconnectAndRemoteManagementOff) {
    start();
    CommandResult r = run(3, "REBOOT");
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(p->wait("Keystead server forced disconnect & logout.", 5s).empty());
    // Reconnect order: a new connection that logs in again.
    ASSERT_TRUE(s->send_reconnect());
    EXPECT_FALSE(p->wait("Reconnect to Keystead", 5s).empty());
    EXPECT_TRUE(s->wait_closed(10s));
    std::shared_ptr<Session> again;
    for (auto until = Clock::now() + 20s; Clock::now() < until && !again;) {
        for (const auto& x : server_->sessions())
            if (x != s && x->phase() == Phase::authorised) again = x;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(again) << "no new session after the reconnect order";
    s = again;
    EXPECT_TRUE(run(1, "SYSLOGX").completed);
    // Remote management off for module 0 ends the connection, barred.
    size_t mark = p->mark();
    ASSERT_TRUE(s->send_notice(3));
    EXPECT_FALSE(p->wait("Remote Management disabled by Administrator", 5s, mark).empty());
    EXPECT_FALSE(p->wait("KSS[4]=!", 5s, mark).empty());
    EXPECT_TRUE(s->wait_closed(10s));
    std::string line = p->wait("ks_zid_initialize failed (9), sleep", 10s, mark);
    ASSERT_FALSE(line.empty());
    EXPECT_GE(logged_sleep(line), 43200);
    EXPECT_LE(logged_sleep(line), 43299);
}

// The browser-access proxy's module (module 1) as the server answers and
// disables it: an accepted module is taken down when the connection ends (its
// module status); a refused one ("Agent rejected") and one the administrator
// disabled go no further, and the link stays up.
struct ModuleRow {
    const char* name;
    uint8_t answer;      // to the module's announcement
    const char* notice;  // a step once it is answered, "" none
    const char* log;     // "" none
    bool taken_down;
};
void PrintTo(const ModuleRow& r, std::ostream* os) { *os << r.name; }

class AccessProxyModule : public Link, public ::testing::WithParamInterface<ModuleRow> {};

TEST_P(AccessProxyModule, AnswersAndNotices) {
    const ModuleRow& r = GetParam();
    Scenario sc = scenario();
    sc.reply_flags = 0x0c;  // the browser-access proxy is allowed
    sc.after_login = {"added"};
    sc.module_answer = r.answer;
    Server& srv = serve(sc);
    Program& p = core(method1(srv), 1);
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_message([](const Message& m) { return m.opcode == 12 && m.module == 1; }, 30s))
        << p.output();
    if (r.notice[0]) {
        // The server has answered the announcement by now.
        std::string err;
        ASSERT_TRUE(run_step(*s, r.notice, &err)) << err;
    }
    if (r.log[0]) {
        EXPECT_FALSE(p.wait(r.log, 10s).empty()) << r.log;
    }
    // The link itself stays up.
    ASSERT_TRUE(s->send_keepalive(true));
    EXPECT_TRUE(s->wait_message([](const Message& m) { return m.opcode == 5 && m.flags == 0; }, 10s));
    ASSERT_TRUE(s->send_reconnect());
    ASSERT_TRUE(s->wait_closed(10s));
    bool down = false;
    for (const Message& m : s->received())
        down = down || (m.opcode == 8 && m.module == 1 && m.payload.size() >= 8 && m.payload[0] == 240);
    EXPECT_EQ(down, r.taken_down) << p.output();
    EXPECT_TRUE(p.seen("Agent rejected") == (r.answer != 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccessProxyModule,
    ::testing::Values(ModuleRow{"Accepted", 0, "", "", true}, ModuleRow{"Refused", 3, "", "Agent rejected", false},
                      ModuleRow{"Disabled", 0, "notice=1:3", "Remote Management for agent disabled by Administrator",
                                false}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Both, Driven, ::testing::Values(TlsMode::tls12, TlsMode::tls10),
                         [](const auto& i) { return i.param == TlsMode::tls12 ? "Tls12" : "Pxp"; });

}  // namespace
