#include "core/helpers.h"
#include "core/hooks.h"
#include "tests/unit/core/core_env.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

class HostServices : public CoreEnv {
protected:
    void SetUp() override {
        CoreEnv::SetUp();
        conf_init(nullptr);
        cert_lock_pending_clear();
    }
    bool logged(const std::string& text) {
        for (auto& l : ramlog_lines())
            if (l.text == text) return true;
        return false;
    }
};

} // namespace

TEST_F(HostServices, CertificateLockCheck) {
    conf_set(CONF_KSCERTSERIAL, "300000:2:2");
    uint32_t n;
    int level, kind;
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
    EXPECT_EQ(cert_lock_check(0, 300001, 2, 2), -1);
    EXPECT_EQ(cert_lock_check(0, 300000, 2, 2), 0); // exactly the lock
    EXPECT_EQ(cert_lock_mismatch(), 0);
    EXPECT_FALSE(cert_lock_pending(&n, &level, &kind));
    EXPECT_EQ(cert_lock_check(0x40, 1, 0, 0), 0);          // checked elsewhere
    EXPECT_EQ(cert_lock_check(0x10, 300001, 2, 2), 1);     // restricted: another number
    EXPECT_EQ(cert_lock_check(0x20, 300000, 1, 2), 1);     // restricted: weaker
    EXPECT_EQ(cert_lock_check(0x20, 500, 0, 0), 0);        // restricted: numbers below 1024 pass
    EXPECT_EQ(cert_lock_check(0x20, 300000, 9, 9), 0);

    conf_set(CONF_KSCERTSERIAL, "0");
    EXPECT_EQ(cert_lock_check(0, 500, 2, 2), 0);
    EXPECT_FALSE(cert_lock_pending(&n, &level, &kind)); // 1..1023 is never noted
    EXPECT_EQ(cert_lock_check(0, 0, 9, 9), 0);
    ASSERT_TRUE(cert_lock_pending(&n, &level, &kind));
    EXPECT_EQ(level, 5);
    EXPECT_EQ(kind, 3);
}

TEST_F(HostServices, StoredLockTexts) {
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
    EXPECT_STREQ(cert_level_name(6), "?");
    EXPECT_STREQ(cert_kind_name(0), "TLS1.0");
}

TEST_F(HostServices, SmallServicesAndClientLabel) {
    snprintf(rec.platform.host_name, sizeof rec.platform.host_name, "bench-pc");
    EXPECT_STREQ(core_display_name(), "bench-pc");
    conf_set(CONF_HOSTNAME, "Workshop");
    EXPECT_STREQ(core_display_name(), "Workshop");
    conf_set(CONF_SERIAL, "7310:abcdefghijkl");
    char out[64];
    EXPECT_EQ(fmt_client_label(out, out + sizeof out, "%M"), 28);
    EXPECT_STREQ(out, "7310:abcdefghijkl [Workshop]");
    EXPECT_EQ(fmt_client_label(out, out + 10, "%M"), 9);
    EXPECT_STREQ(out, "7310:abcd");
    EXPECT_EQ(fmt_client_label(out, out + sizeof out, "%m"), 0);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(core_user_name(), "user");
    EXPECT_EQ(store_readonly_bit(), 0u);
    rec.store.readonly_count = 1;
    EXPECT_EQ(store_readonly_bit(), 64u);
    rec.store.readonly_count = 0;
    EXPECT_EQ(conf_backup_flag_get(), 0);
}

TEST_F(HostServices, StatusTextPushAndPop) {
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
    core_hooks.vlan = {};
    EXPECT_EQ(calls, (std::vector<std::string>{"alias+5", "route+5/255", "route+0/0", "route+6/255", "route-5",
                                               "alias-5"}));
}
