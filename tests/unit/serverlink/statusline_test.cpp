/*
 * Exercises the status line the server link keeps and the helpers kept beside it: status_line_set
 * writes a whole line, status_line_put_chars overwrites its two sign characters, status_line_parse
 * reads it back, and the host status record follows the sign. Further tests cover the certificate
 * lock held in config and in the serials file, the setup profile, and the stored logo. SetUp
 * restores config, lock state and a cleared sign, so each test starts from the same line whatever
 * an earlier one left behind.
 */
#include "serverlink/statusline.h"
#include "core/ipc.h"
#include "core/recfile.h"
#include "tests/unit/core/core_env.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace {

class StatusLine : public CoreEnv {
protected:
    // CoreEnv comes first so config and log exist before conf_init and the lock resets touch them;
    // put_chars(-1, 0, 0) last clears any sign left by a previous test.
    void SetUp() override {
        CoreEnv::SetUp();
        conf_init(nullptr);
        cert_lock_pending_clear();
        cert_lock_server_named("", "");
        status_line_put_chars(-1, 0, 0);
    }
    // Compares the whole text of each log line, so a wanted message must match exactly, not as a
    // prefix.
    bool logged(const std::string& text) {
        for (auto& l : ramlog_lines())
            if (l.text == text) return true;
        return false;
    }
    std::string slurp(const std::string& path) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Only the argument of the host status is checked by these tests; code and text are read and
    // dropped.
    int status_arg() {
        int code = 0, arg = 0;
        const char* text = nullptr;
        rec.status.get(&code, &arg, &text);
        return arg;
    }
};

} // namespace

TEST_F(StatusLine, WholeLineAndItsParts) {
    status_line_set("192.0.2.7", 11444, "LAN");
    char line[STATUS_LINE_SIZE];
    status_line_copy(line, sizeof line);
    char want[128];
    snprintf(want, sizeof want, "V2??????00000000:00000000:%d:", static_cast<int>(getpid()));
    // rfind(want, 0) == 0 holds only when want is a prefix of the line, so the fixed head and this
    // process's pid must lead it.
    EXPECT_EQ(std::string(line).rfind(want, 0), 0u) << line;
    EXPECT_NE(std::string(line).find(":192.0.2.7:11444 (LAN)\n"), std::string::npos) << line;
    // While the sign is '?' the line counts as not up and parse returns 0; a null info asks only
    // for that result.
    EXPECT_EQ(status_line_parse(nullptr), 0); // sign '?' is not up
    // Hooks go in after the first parse, and from then on recfile_link_up follows the sign: false
    // before '+' is written, true after.
    statusline_install_core_hooks();
    EXPECT_FALSE(recfile_link_up());
    status_line_put_chars(2, '+', 'L');
    EXPECT_EQ(status_line_parse(nullptr), 2);
    EXPECT_TRUE(recfile_link_up());
    status_line_info info;
    EXPECT_EQ(status_line_parse(&info), 2);
    EXPECT_EQ(info.sign[0], '+');
    EXPECT_EQ(info.pid, static_cast<long>(getpid()));
    EXPECT_STREQ(info.address, "192.0.2.7");
    // Only checks that the time field was filled with a current, large value rather than left at
    // zero.
    EXPECT_GT(info.time, 1600000000ul);
}

TEST_F(StatusLine, DownSignNamesTheMessageAndTellsTheStatus) {
    status_line_set("192.0.2.7", 443, "?");
    status_line_put_chars(2, '-', 'f');
    status_line_info info;
    EXPECT_EQ(status_line_parse(&info), 2);
    EXPECT_EQ(info.sign[0], '-');
    EXPECT_EQ(info.sign[1], 'f');
    EXPECT_EQ(info.message_id, 3);
    EXPECT_STREQ(info.message, "Could not connect to Keystead");
    // The status argument is the same id the '-' letter named, here 3 for 'f'.
    EXPECT_EQ(status_arg(), 3);
    status_line_put_chars(2, '-', 'q'); // names no message
    EXPECT_EQ(status_arg(), 15);
    // On a line already down, -1 keeps the sign: parse without info says 0, yet with info it still
    // reports the down line as 2.
    status_line_put_chars(-1, 0, 0); // already down: kept
    EXPECT_EQ(status_line_parse(nullptr), 0);
    EXPECT_EQ(status_line_parse(&info), 2);
    status_line_set("192.0.2.7", 443, "?");
    // Once the line is reset to '?', -1 does clear it: parse returns -1 and the status argument
    // becomes 24.
    status_line_put_chars(-1, 0, 0); // cleared
    EXPECT_EQ(status_line_parse(&info), -1);
    EXPECT_EQ(status_arg(), 24);
}

// Each letter after a '-' names its message, which the host's status is
// told; a letter that names none tells 15.
TEST_F(StatusLine, LettersNameTheirMessages) {
    const struct {
        char letter;
        int id;
    } rows[] = {{'b', 2}, {'f', 3}, {'j', 4}, {'s', 6}, {'l', 7}, {'E', 12}, {'T', 13}, {'D', 14},
                {'d', 15}, {'P', 15}, {'F', 15}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.letter);
        // Each row starts from a fresh '?' line, because -1 or a new letter on a down line would
        // otherwise meet the previous row's sign.
        status_line_set("192.0.2.7", 443, "?");
        status_line_put_chars(2, '-', row.letter);
        status_line_info info;
        EXPECT_EQ(status_line_parse(&info), 2);
        EXPECT_EQ(info.message_id, row.id);
        EXPECT_EQ(status_arg(), row.id);
    }
}

TEST_F(StatusLine, RelayDriverThreadLeavesItAlone) {
    status_line_set("192.0.2.7", 443, "LAN");
    // The write comes from a thread that first takes IPC_ID_ZEZ as its own id; joining before the
    // parse ensures the attempt has finished, and the sign is still '?'.
    std::thread([] {
        ipc_set_own_id(IPC_ID_ZEZ);
        status_line_put_chars(2, '-', 'E');
    }).join();
    status_line_info info;
    status_line_parse(&info);
    EXPECT_EQ(info.sign[0], '?');
}

TEST_F(StatusLine, LockUpdatesLogAndCommit) {
    // Config keeps "serial:level:kind" in decimal while the log shows the serial in hex: 300000 is
    // 0x493E0.
    cert_lock_update(300000, 2, 2);
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "300000:2:2");
    EXPECT_TRUE(logged("Lock to Keystead server certificate #493E0 (TLS1.2:SHA256)"));
    // A lower level (1) or a kind of 0 leaves the lock as it was.
    cert_lock_update(300000, 1, 2); // weaker: nothing changes
    cert_lock_update(300000, 2, 0);
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "300000:2:2");
    cert_lock_update(300000, 9, 2);
    EXPECT_TRUE(logged("Upgrade Keystead server certificate lock #493E0 from TLS1.2:SHA256 to TLS1.2:?"));
    // Asking for level 9 stores 5 here, and the log shows the level as '?'.
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "300000:5:2");
    // A new serial is logged as a move, but config keeps the old entry until
    // cert_lock_apply_pending; after the check at level 3 it becomes "300001:3:2" (0x493E1).
    cert_lock_update(0x493E1, 2, 2);
    EXPECT_TRUE(logged("Move Keystead server certificate lock from #493E0 (TLS1.2:?) to #493E1 (TLS1.2:SHA256)"));
    EXPECT_EQ(cert_lock_kind(), 2);
    EXPECT_EQ(cert_lock_check(0, 0x493E1, 3, 2), 0);
    cert_lock_apply_pending();
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "300001:3:2");
    // All change bits are cleared first, so bit 1 at the end can only come from cert_lock_clear.
    core_config_changed_clear(~0u);
    cert_lock_clear();
    EXPECT_TRUE(logged("Unlock from Keystead server certificate #493E1"));
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "0:0:0");
    EXPECT_EQ(core_config_changed() & 1, 1u);
}

// The serials file holds tab-separated name, hex serial, level and kind; writing puts the current
// server's line first, drops its old line, and keeps every other line byte for byte, the
// 700-character name and the CRLF ending included.
TEST_F(StatusLine, SerialsFileIsRewrittenWhole) {
    std::string path = dir / "serials.ks";
    std::string long_name(700, 'x');
    {
        std::ofstream f(path);
        f << "ks.example.net.old\t1\t1\t0\n" << long_name << "\t2\t2\t2\nks.example\t5\t0\t0\r\nks.example.net\t9\t0\t0\n";
    }
    conf_set(CONF_SERVER, "ks.example.net");
    // Writing is refused with -1 for any name but the configured server, and the refusal is
    // logged.
    EXPECT_EQ(write_cert_sn("other.example", 1, 1, 1), -1); // not the current server
    EXPECT_TRUE(logged("Skip write_cert_sn for other.example (current server is ks.example.net)"));
    EXPECT_EQ(write_cert_sn("ks.example.net", 0x493e0, 2, 2), 0);
    EXPECT_EQ(slurp(path), "ks.example.net\t493e0\t2\t2\nks.example.net.old\t1\t1\t0\n" + long_name +
                               "\t2\t2\t2\nks.example\t5\t0\t0\r\n");
    // No .tmp file is left behind once the write returns.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    int level = -1, kind = -1;
    EXPECT_EQ(cert_sn_read("ks.example.net", &level, &kind), 0x493e0u);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(kind, 2);
    // Names match whole: "ks.example" keeps its own serial 5 and is not taken for
    // "ks.example.net".
    EXPECT_EQ(cert_sn_read("ks.example", &level, &kind), 5u); // a prefix is another server
    // An unknown name gives serial 0 and also sets the level to 0.
    EXPECT_EQ(cert_sn_read("nowhere", &level, &kind), 0u);
    EXPECT_EQ(level, 0);
    conf_set(CONF_SERVER, "bad\tname");
    EXPECT_EQ(write_cert_sn("bad\tname", 1, 1, 1), -1);
}

// A connect request with an address hint stores Server as "<address>
// <name>", or as the address alone for a '!' hint: the lock is still the
// named server's, written and read under its name, so it holds across
// requests with and without a hint.
TEST_F(StatusLine, LockOfAServerBehindAnAddressHint) {
    std::string path = dir / "serials.ks";
    struct row {
        const char* setting;  // item Server
        const char* named;    // the server the request that wrote it named
        const char* writer;   // what the writer names
        int written;
    } rows[] = {
        {"10.1.2.3 ks.example.net", nullptr, "ks.example.net", 0},
        {"ks.example.net", nullptr, "10.1.2.3 ks.example.net", 0},
        {"10.1.2.3 ks.example.net:11444", nullptr, "ks.example.net:11444", 0},
        {"10.1.2.3 ks.example.net", nullptr, "other.example", -1},
        {"ks.one ks.two", nullptr, "ks.two", -1},  // two servers: no hint
        {"10.1.2.3:11444", "ks.example.net:11444", "ks.example.net:11444", 0},
        {"10.1.2.3:11444", "ks.example.net:11444", "other.example:11444", -1},
        {"10.1.2.4:11444", nullptr, "ks.example.net:11444", -1},  // Server changed since
    };
    for (const row& r : rows) {
        std::filesystem::remove(path);
        conf_set(CONF_SERVER, r.setting);
        // Records which server the request behind this setting named, for rows whose Server holds
        // only an address.
        if (r.named) cert_lock_server_named(r.setting, r.named);
        EXPECT_EQ(write_cert_sn(r.writer, 0x493e0, 2, 2), r.written) << r.setting << " / " << r.writer;
        // Only rows that wrote are checked further; a refused write has no file to read.
        if (r.written) continue;
        std::string name = std::string(r.writer).substr(std::string(r.writer).find_last_of(' ') + 1);
        EXPECT_EQ(slurp(path), name + "\t493e0\t2\t2\n") << r.setting;
        int level = -1, kind = -1;
        // Reading under the setting and under the bare name must give the same lock.
        EXPECT_EQ(cert_sn_read(r.setting, &level, &kind), 0x493e0u) << r.setting;
        EXPECT_EQ(cert_sn_read(name.c_str(), &level, &kind), 0x493e0u) << r.setting;
        EXPECT_EQ(level, 2);
    }
}

TEST_F(StatusLine, SetupProfile) {
    conf_set(CONF_SERVER, "ks.example.net");
    conf_set(CONF_DOMAIN, "site");
    conf_set(CONF_PROTOCOL, "7");
    conf_set(CONF_PROXYADDRESS, "#auto");
    ks_setup s;
    // Index 0 loads the active profile from config; a Protocol of "7" loads as 0.
    ks_setup_load(&s, 0);
    EXPECT_STREQ(s.name, "[Active]");
    EXPECT_STREQ(s.account, "Fernlock");
    EXPECT_EQ(s.protocol, 0);
    EXPECT_STREQ(s.proxy_address, "#auto");
    ks_setup_load(&s, 1);
    EXPECT_STREQ(s.proxy_address, "");
    // Activation returns how many items it changed, 2 here, so a second activation of the same
    // profile changes none and returns 0.
    EXPECT_EQ(ks_setup_activate(&s), 2); // Protocol and ProxyAddress differ
    EXPECT_STREQ(conf_get(CONF_PROXYADDRESS), "");
    EXPECT_EQ(ks_setup_activate(&s), 0);
    s.domain[0] = 0;
    // Incomplete or disabled profiles are not activated, and each reason is logged.
    EXPECT_EQ(ks_setup_activate(&s), 0);
    EXPECT_TRUE(logged("Cannot activate KS Setup '[Active]': incomplete"));
    s.disabled = 1;
    ks_setup_activate(&s);
    EXPECT_TRUE(logged("Cannot activate KS Setup '[Active]': disabled"));
}

TEST_F(StatusLine, Logo) {
    uint32_t v = 1;
    // With no logo set, logo_get returns null.
    EXPECT_EQ(logo_get(&v), nullptr);
    logo_set("png", 42, "\x89PNG", 4);
    EXPECT_STREQ(logo_get(&v), "png");
    EXPECT_EQ(v, 42u);
    EXPECT_STREQ(logo_url(), "/cust_logo.png");
    size_t len = 0;
    // The image comes back as a buffer the caller frees with free.
    unsigned char* img = logo_image(&len);
    EXPECT_EQ(len, 4u);
    free(img);
    // An extension this long is refused, and afterwards no logo is reported at all.
    logo_set("averyveryverylongext", 1, nullptr, 0);
    EXPECT_EQ(logo_get(&v), nullptr);
}
