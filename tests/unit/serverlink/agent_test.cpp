// The device agent behind the dispatcher: device requests, the link-event
// table, the logo notice and the info text.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "link_env.h"
#include "link_pair.h"
#include "serverlink/statusline.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

// Fixture that puts the device agent on one end of a LinkPair. SetUp resets the status line and
// the logo before each test, because both are process-wide and would otherwise carry over from the
// previous test. It keeps module 0 in m0 so tests can call ks_device_agent_ops directly and change
// its fields. TearDown closes any request a test left open by writing with a null name.
class Agent : public LinkEnv {
 protected:
    LinkPair lp;
    // Returned by agent(); tests change its provider, channels and module_flag, and pass it to the
    // agent's operations.
    ks_zid_module* m0 = nullptr;
    // Each command() call takes the next id, starting at 1, so the pieces of two blocks never
    // share an id.
    uint32_t next_id = 1;

    void SetUp() override {
        LinkEnv::SetUp();
        statusline_install_core_hooks();
        status_line_set("127.0.0.1", 11444, "LAN");
        logo_set("", 0, nullptr, 0);
        m0 = agent(lp.c);
        ks_zid_read_params(lp.c, 0);
    }
    void TearDown() override {
        // Leave no request open for the next test (the state is process-wide).
        ks_device_agent_ops.write(m0, nullptr, nullptr, -1);
        LinkEnv::TearDown();
    }
    // Sends one message, lets the agent handle it with a single read that must return 0, and
    // returns everything the agent sent back. An empty result means the agent stayed silent.
    std::vector<Msg> exchange(const Msg& m) {
        lp.send(m);
        EXPECT_EQ(lp.read(), 0);
        return lp.drain();
    }
    // A whole command block in one piece, or its pieces.
    static Bytes body(uint8_t kind, const std::string& name, const std::string& data = "", uint8_t flags = 0) {
        // Header is kind, flags, then the name's length plus its NUL as a big-endian 16-bit value.
        // For example, "SYSLOG" gives {kind, flags, 0, 7}, followed by the name, a NUL and the
        // data.
        Bytes b{kind, flags, uint8_t((name.size() + 1) >> 8), uint8_t(name.size() + 1)};
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Wraps bytes as an opcode 8 message: a flags byte, then a 4-byte little-endian size only when
    // bit 0 is set, then the little-endian id and a zero byte. The tests use flags 3 for a single
    // piece, and 1, 0 and 2 for the first, middle and last pieces.
    static Msg piece(uint8_t flags, uint32_t id, const Bytes& b) {
        Bytes p{flags};
        if (flags & 1)
            for (int i = 0; i < 4; i++) p.push_back(uint8_t(b.size() >> (8 * i)));
        for (int i = 0; i < 4; i++) p.push_back(uint8_t(id >> (8 * i)));
        p.push_back(0);
        p.insert(p.end(), b.begin(), b.end());
        return Msg{8, 0, 0, 0, 0, p};
    }
    // Output of a command (opcode 9 pieces joined), its end and any status.
    struct Result {
        std::string output;
        bool completed = false;
        int status = -1;
        size_t largest = 0;
    };
    // Sends the whole block as one piece with flags 3 and a fresh id.
    Result command(uint8_t kind, const std::string& name, const std::string& data = "") {
        Result r;
        for (const Msg& m : exchange(piece(3, next_id++, body(kind, name, data)))) {
            if (m.op == 10) r.status = m.status;
            if (m.op != 9) continue;
            // An empty opcode 9 payload marks the end of the output.
            if (m.payload.empty()) r.completed = true;
            r.largest = std::max(r.largest, m.payload.size());
            r.output.append(m.payload.begin(), m.payload.end());
        }
        return r;
    }
    static std::vector<std::pair<int, std::string>> entries() {
        // Kept static so the capture-less callback can reach it. It is cleared on every call, so
        // each result holds only the current log.
        static std::vector<std::pair<int, std::string>> out;
        out.clear();
        ramlog_iterate(
            nullptr,
            [](FILE*, const ramlog_entry* e) {
                out.emplace_back(e->level, std::string(e->text, e->length));
                return 0;
            },
            1, 0);
        return out;
    }
    static std::string line() {
        char b[STATUS_LINE_SIZE];
        status_line_copy(b, sizeof b);
        return b;
    }
};

// Counts lines that begin with a double quote, which is how each item line of a registry export
// starts, as in "Language"="fr".
int count_items(const std::string& reg) {
    int n = 0;
    std::istringstream in(reg);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] == '"') n++;
    return n;
}

TEST_F(Agent, ReadsByName) {
    log_info("first line");
    // Three identical lines are folded into one entry with a " [3 times]" suffix.
    for (int i = 0; i < 3; i++) log_info("folded line");
    Result r = command(1, "SYSLOG");
    EXPECT_TRUE(r.completed);
    EXPECT_NE(r.output.find(" first line\n"), std::string::npos);
    EXPECT_NE(r.output.find(" folded line [3 times]\n"), std::string::npos);
    ASSERT_GT(r.output.size(), 16u);
    // "%b %d %H:%M:%S " in front of the text.
    EXPECT_EQ(r.output[3], ' ');
    EXPECT_EQ(r.output[6], ' ');
    EXPECT_EQ(r.output[9], ':');

    // The saved items of this program, each of the table's 37 looked at.
    conf_set(CONF_LANGUAGE, "fr");
    r = command(1, "CONFIG");
    EXPECT_TRUE(r.completed);
    // Only the changed Language has a value. COMport and DisableAuth appear as "=-" lines in the
    // export.
    EXPECT_EQ(r.output, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Quorvel\\V7310]\r\n"
                        "\"COMport\"=-\r\n\"Language\"=\"fr\"\r\n\"DisableAuth\"=-\r\n\r\n");

    // BACKUP is told by its first 6 characters.
    r = command(1, "BACKUPX");
    // The extra X still matches the BACKUP prefix, and the listing holds three item lines.
    EXPECT_EQ(count_items(r.output), 3);
    EXPECT_TRUE(r.completed);

    // These names get no match: SYSLOG and CONFIG are compared whole, unlike BACKUP. Each failure
    // still completes, with the text "No such file".
    for (const char* name : {"SYSLOGX", "CONFIGX", "SYS", "logo"}) {
        r = command(1, name);
        EXPECT_EQ(r.output, "No such file") << name;
        EXPECT_TRUE(r.completed) << name;
    }
}

TEST_F(Agent, LongOutputInPiecesOfAtMost4064) {
    for (int i = 0; i < 400; i++) log_info("line %d of a long log that fills more than one piece of output", i);
    Result r = command(1, "SYSLOG");
    EXPECT_TRUE(r.completed);
    // Four hundred long lines give more than three full pieces, and the largest piece is exactly
    // KS_MAX_PIECE, so pieces are filled up to the limit.
    EXPECT_GT(r.output.size(), 3 * KS_MAX_PIECE);
    EXPECT_EQ(r.largest, KS_MAX_PIECE);
}

TEST_F(Agent, ConfigWriteThenRead) {
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Quorvel\\V7310]\r\n"
                      "\"Language\"=\"nl\"\r\n\"Devname\"=\"not-saved\"\r\n";
    // In three pieces.
    Bytes b = body(2, "CONFIG", reg);
    size_t cut1 = 20, cut2 = 60;
    // The block is cut at bytes 20 and 60 and sent under one id (40). The first piece uses flags
    // 1, the middle 0 and the last 2.
    Bytes a(b.begin(), b.begin() + long(cut1)), mid(b.begin() + long(cut1), b.begin() + long(cut2)),
        end(b.begin() + long(cut2), b.end());
    EXPECT_TRUE(exchange(piece(1, 40, a)).empty());
    // While the block is incomplete, nothing is answered and exactly one transfer is counted.
    EXPECT_EQ(ks_transfer_count(), 1);
    EXPECT_TRUE(exchange(piece(0, 40, mid)).empty());
    auto out = exchange(piece(2, 40, end));
    // Completion is a single empty opcode 9 message, sent only after the last piece.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 9);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "nl");
    // Devname is in the import, but it is not one of the saved items, so conf keeps its old value.
    EXPECT_STRNE(conf_get(CONF_DEVNAME), "not-saved") << "only saved items are restored";
    EXPECT_EQ(ks_transfer_count(), 0);
    EXPECT_NE(command(1, "CONFIG").output.find("\"Language\"=\"nl\""), std::string::npos);
}

TEST_F(Agent, NoReplyFlagSilencesTheAnswer) {
    // Bit 1 of the block's flags: the write and the action are carried out
    // without a completion.
    EXPECT_TRUE(exchange(piece(3, 30, body(2, "CONFIG", "\"Language\"=\"it\"\r\n", 2))).empty());
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "it");
    // The REBOOT with the same flag still forces the logout; only the answer is dropped.
    EXPECT_TRUE(exchange(piece(3, 31, body(3, "REBOOT", "", 2))).empty());
    EXPECT_TRUE(logged("Keystead server forced disconnect & logout."));
    // Refusals stay silent too.
    EXPECT_TRUE(exchange(piece(3, 32, body(2, "FIRMWARE", "x", 2))).empty());
    // A refused FIRMWARE write leaves no transfer open.
    EXPECT_EQ(ks_transfer_count(), 0);
}

TEST_F(Agent, RefusedWrites) {
    rec.upgrade.upgrade_inhibit = "Can only be performed when running as a service";
    Result r = command(2, "FIRMWARE", "SETCffs");
    // Status 174 is the refusal. The inhibit text set in rec is also written to the log.
    EXPECT_EQ(r.status, 174);
    EXPECT_TRUE(logged("Firmware upgrade inhibited: Can only be performed when running as a service"));
    EXPECT_EQ(command(2, "NVRAM", "x").status, 174);
    // Without permission bit 0x100 only the logo may be written.
    ks_link()->permission = 0xff;
    EXPECT_EQ(command(2, "CONFIG", "\"Language\"=\"no\"\r\n").status, 174);
    EXPECT_EQ(command(3, "REBOOT").status, 174);
    EXPECT_STRNE(conf_get(CONF_LANGUAGE), "no");
    EXPECT_TRUE(command(2, "LOGO", "img").completed);
    EXPECT_EQ(ks_transfer_count(), 0);
}

TEST_F(Agent, OversizedWriteIsAbortedAndNothingImported) {
    std::string big(40000, 'x');
    Bytes first = body(2, "CONFIG", "\"Language\"=\"half\"\r\n");
    EXPECT_TRUE(exchange(piece(1, 9, first)).empty());
    bool refused = false;
    // The loops send at most 21 pieces of 4000 bytes (84000 bytes), which is more than the limit.
    // They stop at the first opcode 10, which must carry status 175.
    for (int i = 0; i < 3 && !refused; i++) {
        Bytes data(big.begin(), big.begin() + 4000);
        for (const Msg& m : exchange(piece(0, 9, data)))
            if (m.op == 10) {
                EXPECT_EQ(m.status, 175);
                refused = true;
            }
        // 64 KB is reached after 16 pieces of 4000 bytes; send them quickly.
        for (int k = 0; k < 6 && !refused; k++)
            for (const Msg& m : exchange(piece(0, 9, data)))
                if (m.op == 10) {
                    EXPECT_EQ(m.status, 175);
                    refused = true;
                }
    }
    EXPECT_TRUE(refused);
    // The partial Language item in the first piece was never applied.
    EXPECT_STRNE(conf_get(CONF_LANGUAGE), "half");
    EXPECT_EQ(ks_transfer_count(), 0);
    // The block is closed: a later piece of it is ignored.
    EXPECT_TRUE(exchange(piece(2, 9, Bytes{'y'})).empty());
}

TEST_F(Agent, RequestLeftOpenIsCountedOnce) {
    // A write whose connection went away without its abort.
    EXPECT_EQ(ks_device_agent_ops.write(m0, "LOGO", nullptr, 0), 0);
    EXPECT_EQ(ks_transfer_count(), 1);
    EXPECT_EQ(ks_device_agent_ops.write(m0, "LOGO", nullptr, 0), 0);
    EXPECT_EQ(ks_transfer_count(), 1);
    EXPECT_EQ(ks_device_agent_ops.write(m0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ks_transfer_count(), 0);
    // So the forced logout of a REBOOT is not held back.
    Result r = command(3, "REBOOT");
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(logged("Keystead server forced disconnect & logout."));
}

TEST_F(Agent, RebootDuringATransferLogsOutOnceItEnds) {
    // A transfer of another connection's request.
    EXPECT_EQ(ks_device_agent_ops.write(m0, "LOGO", nullptr, 0), 0);
    Result r = command(3, "REBOOT");
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(logged("forced disconnect"));
    EXPECT_EQ(ks_link()->forced_logout, 1);
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_FALSE(logged("forced disconnect"));
    ks_device_agent_ops.write(m0, nullptr, nullptr, 0);
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_TRUE(logged("Keystead server forced disconnect & logout."));
    EXPECT_EQ(ks_link()->forced_logout, 2);
}

// Notice 5/3 for module 0: domain, logo block, module flag.
Msg domain_notice(uint8_t code, const std::string& domain, const std::string& logo, uint32_t value) {
    // Layout: 5, 3, the code, the domain length as 16-bit little-endian (12, 0 for
    // "example.test"), then the domain. Next comes either {255, 0, 0} for no logo, or the name's
    // length, a 4-byte value, the name and eight zero bytes. A final 7 is the module flag.
    Bytes p{5, 3, code, uint8_t(domain.size()), uint8_t(domain.size() >> 8)};
    p.insert(p.end(), domain.begin(), domain.end());
    if (logo.empty()) {
        p.insert(p.end(), {255, 0, 0});
    } else {
        p.push_back(uint8_t(logo.size()));
        for (int i = 0; i < 4; i++) p.push_back(uint8_t(value >> (8 * i)));
        p.insert(p.end(), logo.begin(), logo.end());
        p.insert(p.end(), 8, 0);
    }
    p.push_back(7);
    return Msg{10, 0, 0, 0, 0, p};
}

TEST_F(Agent, LogoRoundTrip) {
    // Code 9 logs the attach and the approval, stores the last byte as module_flag, and asks for
    // the logo with one opcode 8 request. That request names LOGO and then the file name.
    auto out = exchange(domain_notice(9, "example.test", "brand.png", 0x1234));
    EXPECT_TRUE(logged("dev-1: Auto attached to domain example.test"));
    EXPECT_TRUE(logged("Approved by Keystead Administrator"));
    EXPECT_TRUE(logged("Update logo: brand.png"));
    EXPECT_EQ(m0->module_flag, 7);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 8);
    Bytes want{3, 1, 4, 9, 'L', 'O', 'G', 'O', 'b', 'r', 'a', 'n', 'd', '.', 'p', 'n', 'g'};
    EXPECT_EQ(out[0].payload, want);
    // The server answers with the image as a LOGO write.
    Result r = command(2, "LOGO", "\x89PNG image");
    EXPECT_TRUE(r.completed);
    uint32_t value = 0;
    ASSERT_NE(logo_get(&value), nullptr);
    // Only the extension and the value from the notice are kept with the image.
    EXPECT_STREQ(logo_get(&value), "png");
    EXPECT_EQ(value, 0x1234u);
    size_t len = 0;
    unsigned char* img = logo_image(&len);
    ASSERT_TRUE(img);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img), len), "\x89PNG image");
    // The image buffer is released by the caller with free.
    free(img);
    // The same logo again: nothing is asked for.
    EXPECT_TRUE(exchange(domain_notice(9, "example.test", "other.png", 0x1234)).empty());
    // A different value, or an extension of more than 7 characters.
    EXPECT_EQ(exchange(domain_notice(9, "example.test", "brand.png", 0x1235)).size(), 1u);
    // "longextn" has 8 characters, so the notice is refused even though its value (1) is new.
    EXPECT_TRUE(exchange(domain_notice(9, "example.test", "brand.longextn", 1)).empty());
    // An extension that would break the logo's URL.
    for (const char* bad : {"brand.p/g", "x.p\"g", "a.png?", "a.p g"}) {
        EXPECT_TRUE(exchange(domain_notice(9, "example.test", bad, 2)).empty()) << bad;
    }
    EXPECT_TRUE(logged("Logo name refused: brand.p/g"));
    // The refused names leave the earlier png logo in place.
    EXPECT_STREQ(logo_get(&value), "png");
    // Length byte 255 removes the logo.
    EXPECT_TRUE(exchange(domain_notice(9, "example.test", "", 0)).empty());
    EXPECT_EQ(logo_get(&value), nullptr);
}

struct EventRow {
    int code;
    int level;  // 0: nothing logged
    const char* text;
    const char* chars;  // status-line characters [2..5] afterwards, '_' for '?'
    int relay;          // relay services call, 99 for none
};

// For each code, the loop resets the status line and the log, and passes the event with no module.
// It then checks the logged text and its level, status-line characters 2–5 and the relay hook
// value.
TEST_F(Agent, LinkEventTable) {
    conf_set(CONF_DOMAIN, "tok-9");
    const EventRow rows[] = {
        {0, 6, "Keystead Disconnected", "-d__", 99},
        {1, 7, "Connecting to Keystead...", "____", 99},
        {3, 3, "Keystead Connection Rejected", "-j__", 99},
        {4, 3, "Keystead Connection Rejected -- serial number blocked", "-s__", 99},
        {5, 6, "Keystead Connected", "+___", 99},
        {6, 4, "Keystead Server is down; must delay starting relays services", "____", -1},
        {8, 6, "Approved by Keystead Administrator", "__+_", 1},
        {9, 6, "Approved by Keystead Administrator", "__+_", 1},
        {10, 4, "Not approved by Keystead Administrator", "__-_", -1},
        {11, 4, "Disabled by Keystead Administrator", "__!_", -1},
        {12, 4, "Unrecognized Keystead Domain Token: '****'", "__-_", -1},  // the token stays out of the log
        {13, 6, "Approval revoked by Keystead Administrator", "__-_", 0},
        {14, 6, "Relay Services authorized", "___+", 99},
        {19, 4, "Keystead temporarily busy ... delaying initialization", "-f__", 99},
        {20, 4, "Keystead locked down for maintenance", "-l__", 99},
        {21, 4, "Keystead does not support this Fernlock version", "-P__", 99},
        {7, 0, "", "____", 99},
        {15, 0, "", "____", 99},
    };
    // Kept static so the capture-less hook can set it. The value 99 shows that the hook was not
    // called.
    static int relay;
    ks_zid_hook_table hooks{};
    hooks.relay_services = [](int on) { relay = on; };
    serverlink_install(&hooks);
    for (const EventRow& r : rows) {
        status_line_set("127.0.0.1", 11444, "LAN");
        ramlog_clear_all();
        relay = 99;
        ks_device_agent_ops.event(nullptr, r.code, nullptr, 0);
        auto e = entries();
        if (r.level) {
            ASSERT_FALSE(e.empty()) << r.code;
            bool found = false;
            for (const auto& [lv, t] : e)
                if (t == r.text) {
                    found = true;
                    EXPECT_EQ(lv, r.level) << r.code;
                }
            EXPECT_TRUE(found) << r.code << ": " << r.text;
        } else {
            // Codes that log nothing of their own may still leave lines that begin with "KSS[".
            for (const auto& [lv, t] : e) EXPECT_EQ(t.find("KSS["), 0u) << r.code << ": " << t;
        }
        std::string got = line().substr(2, 4);
        // Characters shown as '?' are compared as '_'.
        std::replace(got.begin(), got.end(), '?', '_');
        EXPECT_EQ(got, r.chars) << r.code;
        EXPECT_EQ(relay, r.relay) << r.code;
    }
    serverlink_install(nullptr);
    // A link already down for a refusal ('b') keeps it on a disconnect.
    status_line_set("127.0.0.1", 11444, "LAN");
    // This presets "-b" at position 2. Disconnect code 0 would otherwise write "-d", as in the
    // first row.
    status_line_put_chars(2, '-', 'b');
    ks_device_agent_ops.event(nullptr, 0, nullptr, 0);
    EXPECT_EQ(line().substr(2, 2), "-b");
}

// The description is the setting Name and " [display name]" behind it while
// the name is shorter than 251 bytes less the display name's.
TEST_F(Agent, DescriptionCarriesTheDisplayName) {
    // The display name is kept while the name plus the display name stays under 251 bytes. Here
    // 127+123=250 keeps it, but 127+124=251 drops it, leaving the name alone.
    const std::string n127(127, 'n'), h123(123, 'h'), h124(124, 'h');
    const struct {
        std::string name, display, description;
    } rows[] = {
        {"Bench", "host-1", "Bench [host-1]"},
        {"Bench", "", "Bench []"},
        {n127, h123, n127 + " [" + h123 + "]"},
        {n127, h124, n127},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name.size() + row.display.size());
        conf_set(CONF_NAME, row.name.c_str());
        conf_set(CONF_HOSTNAME, row.display.c_str());
        // Checks that conf stores both values whole, so any shortening seen comes from
        // description.
        ASSERT_EQ(conf_get(CONF_NAME), row.name);
        ASSERT_EQ(conf_get(CONF_HOSTNAME), row.display);
        char out[256];
        ASSERT_EQ(ks_device_agent_ops.description(m0, out), 0);
        EXPECT_EQ(std::string(out), row.description);
    }
}

TEST_F(Agent, InfoText) {
    host_platform_init(&rec);
    EXPECT_EQ(std::string(rec.platform.os_name).rfind("Linux ", 0), 0u);
    conf_set(CONF_MODEL, "Gateway/200");
    conf_set(CONF_DEVNAME, "bench-7");
    char buf[4096];
    size_t size = 2047;
    // A 2047-byte buffer is refused with KS_BAD_ARG, while 4096 is accepted; on success size
    // returns the text length.
    EXPECT_EQ(ks_device_agent_ops.info(m0, buf, &size), KS_BAD_ARG);
    size = sizeof buf;
    ASSERT_EQ(ks_device_agent_ops.info(m0, buf, &size), 0);
    std::string text(buf, size);
    std::vector<std::string> keys;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) keys.push_back(l.substr(0, l.find('=')));
    // The keys come in this fixed order, one per line. "Gateway/200" is split at the slash into
    // product and model.
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "model", "name", "dev", "os", "uptime", "time", "status",
                                              "ksip"}));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(std::string("product=Gateway\nmodel=200\nname=bench-7\ndev=10.127.128.130\nos=") +
                        rec.platform.os_name + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("status=0\nksip=127.0.0.1:1\n"), std::string::npos) << text;
    // Model "100" is left out, and no name without Devname.
    conf_set(CONF_MODEL, "Gateway/100");
    conf_set(CONF_DEVNAME, "");
    size = sizeof buf;
    ASSERT_EQ(ks_device_agent_ops.info(m0, buf, &size), 0);
    text.assign(buf, size);
    EXPECT_EQ(text.find("model="), std::string::npos);
    EXPECT_EQ(text.find("name="), std::string::npos);
    // entry_size is passed as the buffer capacity and comes back as the entry's length. Index 1
    // returns 4.
    size_t entry_size = 64;
    ASSERT_EQ(ks_device_agent_ops.ui_entry(m0, 0, buf, &entry_size), 0);
    EXPECT_EQ(std::string(buf, entry_size), "qapg:w2164_26094");
    EXPECT_EQ(ks_device_agent_ops.ui_entry(m0, 1, buf, &entry_size), 4);
}

// A provider that counts what the dispatcher hands it.
struct Calls {
    int deliver = 0, close = 0;
};
Calls calls;
// Only the deliver and close slots are filled in, and each one just counts its calls.
const ks_channel_provider counting = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](ks_zid_module*, int, const uint8_t*, size_t) {
        calls.deliver++;
        return 0;
    },
    nullptr,
    [](ks_zid_module*, int) { calls.close++; }};

TEST_F(Agent, FreeSlotsAreNoChannel) {
    // Without a provider a channel open is not served.
    EXPECT_TRUE(exchange(Msg{2, 0, 0, 0, 0x0105, {4, 'h', 't', 't', 'p'}}).empty());
    m0->provider = &counting;
    calls = {};
    // Channel id 0 would match every free slot.
    auto out = exchange(Msg{3, 0, 0, 0, 0, {1, 2, 3}});
    EXPECT_TRUE(out.empty());
    // Data for channel id 0 is dropped. The close for id 0 is answered with opcode 4, and the
    // provider is never called.
    out = exchange(Msg{4, 0, 0, 0, 0, {}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 4);
    EXPECT_EQ(calls.deliver + calls.close, 0);
    // An open channel gets its data and its close.
    m0->channels[3] = 0x8103;
    exchange(Msg{3, 0, 0, 0, 0x8103, {1}});
    EXPECT_TRUE(exchange(Msg{4, 0, 0, 0, 0x8103, {}}).empty());
    EXPECT_EQ(calls.deliver, 1);
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(m0->channels[3], 0);
    m0->provider = nullptr;
}

}  // namespace
