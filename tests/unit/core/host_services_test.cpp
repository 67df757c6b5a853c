/*
 * Tests for host-facing core services on the CoreEnv fixture: certificate lock checking against a
 * configured lock text, display names and the client label, the status stack and its display
 * callback, remote VLAN networks through hooks, the configuration fix-up, signal raising, reboot
 * requests, process starting, the adapter walk, and OS and host names. Before each test the
 * fixture resets the configuration and clears any pending lock note. logged() looks for an exact
 * line in the RAM log. Tests that install callbacks in core_hooks or the record remove them before
 * ending. Captureless lambdas record what they see in function-level statics.
 */
#include "core/helpers.h"
#include "core/hooks.h"
#include "core/host.h"
#include "platform/ifaces.h"
#include "core/signal_word.h"
#include "tests/unit/core/core_env.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class HostServices : public CoreEnv {
protected:
    void SetUp() override {
        CoreEnv::SetUp();
        // Earlier tests' settings and pending lock notes must not leak into the next test.
        conf_init(nullptr);
        cert_lock_pending_clear();
    }
    // Matches a whole log line exactly, not a substring.
    bool logged(const std::string& text) {
        for (auto& l : ramlog_lines())
            if (l.text == text) return true;
        return false;
    }
};

} // namespace

TEST_F(HostServices, CertificateLockCheck) {
    // The lock text is number:level:kind. Log lines show the number in hex: 300000 is 0x493E0.
    conf_set(CONF_KSCERTSERIAL, "300000:2:2");
    uint32_t n;
    int level, kind;
    // A higher level than the lock is accepted and kept as a pending note. The weaker check that
    // follows is refused, logged, sets the mismatch flag and drops the pending note.
    EXPECT_EQ(cert_lock_check(0, 300000, 3, 2), 0); // a stronger digest: accepted, noted as an upgrade
    ASSERT_TRUE(cert_lock_pending(&n, &level, &kind));
    EXPECT_EQ(n, 300000u);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(kind, 2);
    EXPECT_TRUE(logged("Validated lock to Keystead server certificate #493E0 (TLS1.2:SHA256)"));
    EXPECT_EQ(cert_lock_check(0, 300000, 1, 2), -1);
    EXPECT_TRUE(logged("Incorrect Keystead server certificate #493E0 (TLS1.2:SHA1) - expected #493E0 (TLS1.2:SHA256)"));
    EXPECT_EQ(cert_lock_mismatch(), 1);
    EXPECT_FALSE(cert_lock_pending(&n, &level, &kind));
    // A different number is refused. An exact match passes, clears the mismatch flag and notes
    // nothing.
    EXPECT_EQ(cert_lock_check(0, 300001, 2, 2), -1);
    EXPECT_EQ(cert_lock_check(0, 300000, 2, 2), 0); // exactly the lock
    EXPECT_EQ(cert_lock_mismatch(), 0);
    EXPECT_FALSE(cert_lock_pending(&n, &level, &kind));
    // With the first argument's flags set, the results are 0 or 1 instead of -1, as the inline
    // notes describe.
    EXPECT_EQ(cert_lock_check(0x40, 1, 0, 0), 0);          // checked elsewhere
    EXPECT_EQ(cert_lock_check(0x10, 300001, 2, 2), 1);     // restricted: another number
    EXPECT_EQ(cert_lock_check(0x20, 300000, 1, 2), 1);     // restricted: weaker
    EXPECT_EQ(cert_lock_check(0x20, 500, 0, 0), 0);        // restricted: numbers below 1024 pass
    EXPECT_EQ(cert_lock_check(0x20, 300000, 9, 9), 0);

    // With the lock at "0", numbers 1 to 1023 pass without a note. Number 0 is noted with level
    // and kind capped at 5 and 3.
    conf_set(CONF_KSCERTSERIAL, "0");
    EXPECT_EQ(cert_lock_check(0, 500, 2, 2), 0);
    EXPECT_FALSE(cert_lock_pending(&n, &level, &kind)); // 1..1023 is never noted
    EXPECT_EQ(cert_lock_check(0, 0, 9, 9), 0);
    ASSERT_TRUE(cert_lock_pending(&n, &level, &kind));
    EXPECT_EQ(level, 5);
    EXPECT_EQ(kind, 3);
}

TEST_F(HostServices, StoredLockTexts) {
    // Empty or non-numeric text reads as all zeros, and so does a number outside 32 bits or a
    // negative one. Missing fields are 0. A non-numeric level also leaves the kind at 0, as
    // "12:x:2" shows.
    struct { const char* text; uint32_t n; int level, kind; } cases[] = {
        {"", 0, 0, 0},          {"abc", 0, 0, 0},        {"1:9:9", 1, 5, 3},     {"7", 7, 0, 0},
        {"4294967296:1:1", 0, 0, 0}, {"-1:0:0", 0, 0, 0}, {"12:2", 12, 2, 0},   {"12:x:2", 12, 0, 0},
        {"4294967295:2:2", 4294967295u, 2, 2},
    };
    for (auto& c : cases) {
        conf_set(CONF_KSCERTSERIAL, c.text);
        uint32_t n;
        int level, kind;
        cert_lock_get(&n, &level, &kind);
        EXPECT_EQ(n, c.n) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
    // Out-of-range levels are named "?".
    EXPECT_STREQ(cert_level_name(6), "?");
    EXPECT_STREQ(cert_kind_name(0), "TLS1.0");
}

TEST_F(HostServices, SmallServicesAndClientLabel) {
    // The display name is the platform host name unless CONF_HOSTNAME is set.
    snprintf(rec.platform.host_name, sizeof rec.platform.host_name, "bench-pc");
    EXPECT_STREQ(core_display_name(), "bench-pc");
    conf_set(CONF_HOSTNAME, "Workshop");
    EXPECT_STREQ(core_display_name(), "Workshop");
    conf_set(CONF_SERIAL, "7310:abcdefghijkl");
    char out[64];
    // %M writes the serial followed by the display name in brackets and returns the length
    // written. An end 10 bytes on keeps nine characters and the terminator, and %m yields nothing
    // here.
    EXPECT_EQ(fmt_client_label(out, out + sizeof out, "%M"), 28);
    EXPECT_STREQ(out, "7310:abcdefghijkl [Workshop]");
    EXPECT_EQ(fmt_client_label(out, out + 10, "%M"), 9);
    EXPECT_STREQ(out, "7310:abcd");
    EXPECT_EQ(fmt_client_label(out, out + sizeof out, "%m"), 0);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(core_user_name(), "user");
    EXPECT_EQ(store_readonly_bit(), 0u);
    // Any nonzero readonly_count gives bit 64. The count is reset afterwards for later tests.
    rec.store.readonly_count = 1;
    EXPECT_EQ(store_readonly_bit(), 64u);
    rec.store.readonly_count = 0;
    EXPECT_EQ(conf_backup_flag_get(), 0);
}

TEST_F(HostServices, StatusTextPushAndPop) {
    // A push saves the current status. The text follows the code: 5 reads "Connecting to %s..."
    // and 6 reads "Connected to %s".
    core_status_push(5, 17, "A");
    core_status_push(6, 18, "B");
    int code = 0;
    EXPECT_STREQ(core_status_text(&code, "en"), "Connected to %s");
    EXPECT_EQ(code, 6);
    core_status_pop();
    EXPECT_STREQ(core_status_text(&code, "en"), "Connecting to %s...");
    EXPECT_EQ(code, 5);
    core_status_pop(); // nothing saved: no change
    EXPECT_EQ(code, 5);
}

// Every status change is shown through the record's display callback when
// one is set: the code, the message id, its text and the formatted message.
TEST_F(HostServices, StatusNotificationCallsTheDisplay) {
    // The vector is static so the captureless lambda can reach it, and it is cleared in case the
    // test runs more than once.
    static std::vector<std::string> shown;
    shown.clear();
    rec.status_lang = "en";
    rec.status_display = [](int code, int argument, const char* text, const char* formatted) {
        shown.push_back(std::to_string(code) + " " + std::to_string(argument) + " " + (text ? text : "-") + " " +
                        formatted);
    };
    // set, push and pop each show the current status, and notify shows it again. That gives the
    // four entries, with the pop restoring the 5/17/"srv" status.
    core_status_set(5, 17, "srv");
    core_status_push(6, 18, "B");
    core_status_pop();
    core_status_notify();
    EXPECT_EQ(shown, (std::vector<std::string>{"5 17 srv Connecting to %s...", "6 18 B Connected to %s",
                                               "5 17 srv Connecting to %s...", "5 17 srv Connecting to %s..."}));
    // Without a callback the status is stored and nothing is shown.
    rec.status_display = nullptr;
    // With no callback the status is still stored, as the code read back shows.
    core_status_set(4, 0, nullptr);
    EXPECT_EQ(shown.size(), 4u);
    int code = 0;
    core_status_text(&code, "en");
    EXPECT_EQ(code, 4);
}

TEST_F(HostServices, RemoteNetworksUseTheHooks) {
    static std::vector<std::string> calls;
    calls.clear();
    core_hooks.vlan.is_alias = [](uint32_t a) { return a == htonl(0x0a000009) ? 1 : 0; };
    core_hooks.vlan.add_alias = [](uint32_t a) { calls.push_back("alias+" + std::to_string(ntohl(a) & 0xff)); return 0; };
    core_hooks.vlan.del_alias = [](uint32_t a) { calls.push_back("alias-" + std::to_string(ntohl(a) & 0xff)); return 0; };
    core_hooks.vlan.route_add = [](uint32_t a, uint32_t m) {
        calls.push_back("route+" + std::to_string(ntohl(a) & 0xff) + "/" + std::to_string(ntohl(m) & 0xff));
        return 0;
    };
    core_hooks.vlan.route_delete = [](uint32_t a, uint32_t) { calls.push_back("route-" + std::to_string(ntohl(a) & 0xff)); return 0; };
    EXPECT_EQ(vlan_remote_add(htonl(0x0a000009), 32, 1), 0);
    EXPECT_EQ(vlan_remote_add(htonl(0x0a000005), 32, 1), 1);
    EXPECT_EQ(vlan_remote_add(htonl(0x0a000100), 24, 1), 1);
    EXPECT_EQ(vlan_remote_add(htonl(0x0a000006), 32, 2), 1);
    vlan_remote_remove(htonl(0x0a000005), 32, 1);
    // The VLAN hooks are cleared so later tests do not call into these lambdas.
    core_hooks.vlan = {};
    EXPECT_EQ(calls, (std::vector<std::string>{"alias+5", "route+5/255", "route+0/0", "route+6/255", "route-5",
                                               "alias-5"}));
}

// The fix-up acts only when every configuration method is blocked.
TEST_F(HostServices, FixupOpensBlockedConfiguration) {
    struct row {
        const char *save_ok, *level, *np;
        int changed;
    } rows[] = {{"0", "0", "0", 1}, {"0", "2", "0", 1}, {"0", "2", "1", 0}, {"1", "0", "0", 0}, {"0", "1", "1", 1}};
    // The rows show the fix-up skipping when saving is allowed, and when the level is 2 with NP at
    // 1. When it acts it sets all three settings to their open values.
    for (const row& r : rows) {
        conf_set(CONF_SAVEOK, r.save_ok);
        conf_set(CONF_ACCESSLEVEL, r.level);
        conf_set(CONF_ACCESSNP, r.np);
        EXPECT_EQ(core_config_fixup(), r.changed) << r.save_ok << r.level << r.np;
        if (r.changed) {
            EXPECT_STREQ(conf_get(CONF_SAVEOK), "1");
            EXPECT_STREQ(conf_get(CONF_ACCESSLEVEL), "2");
            EXPECT_STREQ(conf_get(CONF_ACCESSNP), "2");
        }
    }
    EXPECT_TRUE(logged("Fixup: All configuration methods were blocked"));
}

TEST_F(HostServices, KillRaisesOnlyForTheServerLink) {
    // Only "ZID" raises its bit. Any other name returns -1 and is logged.
    EXPECT_EQ(core_kill("ZID", 24), 0);
    EXPECT_TRUE(core_hooks_signals() & (1u << 24));
    EXPECT_EQ(core_kill("WSS", 25), -1);
    EXPECT_FALSE(core_hooks_signals() & (1u << 25));
    EXPECT_TRUE(logged("kill: Unknown process: WSS"));
}

// The signal services raise through the event loop's word; the terminate
// variant (offered) sets bit 15, after which the word no longer changes, and
// a relay-driver thread (muted) raises nothing.
TEST_F(HostServices, RaiseSignalAndTerminate) {
    // The mute set in the other thread does not reach this thread, whose later raise lands. The
    // join ensures the muted calls have finished before the word is read.
    std::thread([] {
        ios_set_signal_mute(true);
        core_raise_terminate();
        core_raise_signal(24);
    }).join();
    EXPECT_EQ(core_hooks_signals(), 0u);
    core_raise_signal(26);
    EXPECT_EQ(core_hooks_signals(), 1u << 26);
    // Once bit 15 is set, raising 27 leaves the word unchanged.
    core_raise_terminate();
    EXPECT_EQ(core_hooks_signals(), (1u << 26) | (1u << 15));
    core_raise_signal(27);
    EXPECT_EQ(core_hooks_signals(), (1u << 26) | (1u << 15));
}

// A reboot request goes to the host's hook when it takes it, else to the
// core's reboot operation (here inhibited, as in this program).
TEST_F(HostServices, RebootRequestAsksTheHostFirst) {
    static int asked;
    asked = 0;
    // A hook returning 1 takes the request. Returning 0 passes it to the core, which logs the
    // inhibit reason.
    core_hooks.reboot_request = [](int seconds) {
        asked = seconds;
        return 1;
    };
    core_reboot_request(7);
    EXPECT_EQ(asked, 7);
    core_hooks.reboot_request = [](int) { return 0; };
    rec.upgrade.reboot_inhibit = "Can only be performed when running as a service";
    core_reboot_request(3);
    EXPECT_TRUE(logged("Reboot inhibited: Can only be performed when running as a service"));
    rec.upgrade.reboot_inhibit = nullptr;
    core_hooks.reboot_request = nullptr;
}

TEST_F(HostServices, ProcessStarterAndUrlOpener) {
    // When waited for, the result is the exit code of the formatted command. Unwaited starts
    // return 0.
    EXPECT_EQ(core_start_process(1, "test %d -gt 5", 9), 0);  // the formatted line, its exit code
    EXPECT_EQ(core_start_process(1, "test %d -gt 5", 3), 1);
    EXPECT_EQ(core_start_process(0, "false"), 0);  // not waited for
    EXPECT_EQ(core_open_url("mailto"), 87);      // no scheme
}

// The adapter walk over a crafted interface list.
namespace {
// The mask is always 255.255.255.0. Only ARP type 1 gets a 6-byte hardware address, but all six
// bytes are filled with hw0, so the callback's hw[0] tells the interfaces apart.
plat_iface iface(const char* name, const char* addr, int arp, bool physical, uint8_t hw0, const char* gw = nullptr) {
    plat_iface i{};
    i.name = name;
    i.addr = inet_addr(addr);
    i.mask = inet_addr("255.255.255.0");
    i.gateway = gw ? inet_addr(gw) : 0;
    i.arp_type = arp;
    i.hw_len = arp == 1 ? 6 : 0;
    memset(i.hw, hw0, 6);
    i.physical = physical;
    return i;
}
struct seen_adapter {
    std::string desc, addr, gw;
    uint8_t hw0;
    int ethernet;
};
// Records each adapter reported and returns 0 to continue. The mask argument is ignored.
int collect(void* user, const char* desc, const char* addr, const char*, const char* gw, const uint8_t* hw, int eth) {
    static_cast<std::vector<seen_adapter>*>(user)->push_back({desc, addr, gw, hw[0], eth});
    return 0;
}
}  // namespace

TEST_F(HostServices, AdapterWalkSkipsVirtualAndUnusableAddresses) {
    std::vector<plat_iface> list = {
        iface("lo", "127.0.0.1", 772, false, 0),
        iface("eth0", "169.254.3.4", 1, true, 0x11),
        iface("eth0", "192.168.5.7", 1, true, 0x11, "192.168.5.1"),
        iface("eth0", "192.168.6.7", 1, true, 0x11),
        iface("br0", "10.0.0.1", 1, false, 0x22),
        iface("eth1", "0.0.0.0", 1, true, 0x33),
        iface("ppp0", "100.64.0.2", 512, true, 0),
    };
    std::vector<seen_adapter> seen;
    EXPECT_EQ(host_adapter_walk(list.data(), list.size(), &seen, collect), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].desc, "eth0");
    EXPECT_EQ(seen[0].addr, "192.168.5.7");  // its first usable address
    EXPECT_EQ(seen[0].gw, "192.168.5.1");
    EXPECT_EQ(seen[0].ethernet, 1);
    EXPECT_EQ(seen[1].desc, "ppp0");
    EXPECT_EQ(seen[1].hw0, 0x33);  // the address of eth1, none of whose addresses qualified
    EXPECT_EQ(seen[1].ethernet, 0);
    EXPECT_EQ(seen[1].gw, "");

    // Only virtual interfaces: the second pass takes them.
    std::vector<plat_iface> bridged = {iface("br0", "10.0.0.1", 1, false, 0x22)};
    seen.clear();
    EXPECT_EQ(host_adapter_walk(bridged.data(), bridged.size(), &seen, collect), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].desc, "br0");

    // A non-zero callback stops the walk.
    seen.clear();
    // Returning nonzero after the first report stops the walk, which returns 1.
    auto stop = [](void* user, const char* d, const char* a, const char* m, const char* g, const uint8_t* h, int e) {
        collect(user, d, a, m, g, h, e);
        return 1;
    };
    EXPECT_EQ(host_adapter_walk(list.data(), list.size(), &seen, stop), 1);
    EXPECT_EQ(seen.size(), 1u);
}

// The machine's own list reaches the callback, and the trigger arms once.
TEST_F(HostServices, NetOpsOfTheDeviceRecord) {
    device_record r{};
    // Fills the record's network operations. Enumeration then runs over the machine's real
    // interfaces, so only a non-negative count is required.
    ASSERT_EQ(host_net_ops_init(&r), 0);
    std::vector<seen_adapter> seen;
    EXPECT_GE(r.net.enumerate(&seen, collect), 0);
    // A second arm also returns 0, and a poll with no change returns 0.
    EXPECT_EQ(r.net.arm(), 0);
    EXPECT_EQ(r.net.arm(), 0);
    EXPECT_EQ(r.net.poll(), 0);  // nothing changed
}

TEST_F(HostServices, OsNameAndHostName) {
    struct row {
        const char *name, *sp, *arch, *want;
    } rows[] = {
        {"Windows 7", "Service Pack 1", "x64", "Windows 7 SP1 (x64)"},
        {"Windows 10", "", "x64", "Windows 10 (x64)"},
        {"11.0", "", "x64", "11.0 (x64)"},
        {"Linux 6.1.0", "beta", "x86_64", "Linux 6.1.0 beta (x86_64)"},
    };
    char out[256];
    for (const row& r : rows) {
        // "Service Pack 1" becomes "SP1", an empty pack is omitted, other text is appended as
        // given, and the architecture goes in parentheses.
        host_os_name_format(out, sizeof out, r.name, r.sp, r.arch);
        EXPECT_STREQ(out, r.want);
    }
    host_os_name(out, sizeof out);
    EXPECT_EQ(std::string(out).rfind("Linux ", 0), 0u) << out;
    // The zeroed buffer and size - 1 keep the host name terminated even if it is cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    host_tcpip_hostname(out, sizeof out);
    EXPECT_STREQ(out, host);
}
