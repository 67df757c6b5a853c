// Browser sessions in memory: sessions put into this thread's list with a
// sink for what they are sent, driven by browser messages and by the texts
// other threads post to the WSS thread.
#include "webconsole/wss_session.h"

#include "core/hooks.h"
#include "core/ipc.h"
#include "core/port.h"
#include "tests/support/ram_log.h"
#include "tests/support/temp_dir.h"
#include "webconsole/approval.h"
#include "webconsole/proxy_store.h"
#include "webconsole/wss.h"
#include "webconsole/wss_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct fake_session {
    wss_session s{};
    std::vector<std::string> got;

    fake_session(uint32_t id, uint32_t account, const char* server, uint8_t access) {
        s.rec.socket = -1;
        s.ws.owner = this;
        s.ws.send = [](void* o, const void* d, size_t n) {
            auto* f = static_cast<fake_session*>(o);
            // Server frames: 2-byte header for the short texts used here.
            if (n >= 2 && static_cast<const uint8_t*>(d)[0] == 0x81)
                f->got.emplace_back(static_cast<const char*>(d) + 2, n - 2);
            return 1;
        };
        s.ws.on_message = wss_browser_message;
        s.owner.id = id;
        s.owner.account = account;
        snprintf(s.owner.server, sizeof s.owner.server, "%s", server);
        s.access = access;
        s.drop_mode = 1;
        s.portal_accepted = true;
    }
    void message(const std::string& text) {
        std::string copy = text;
        wss_browser_message(&s, copy.data(), copy.size());
    }
};

class Sessions : public ::testing::Test {
  protected:
    void own(fake_session& f) {
        wss_state* t = wss_thread_state();
        f.s.next = t->head;
        t->head = &f.s;
        t->owner = f.s.owner;
        t->owner_access = f.s.access;
    }
    void TearDown() override { *wss_thread_state() = wss_state{}; }
};

TEST_F(Sessions, WebProxyNoticePromotesOnlyApprovedAccounts) {
    struct {
        uint8_t before;
        uint8_t after;
    } cases[] = {{WSS_ACCESS_UNDECIDED, WSS_ACCESS_UNDECIDED},
                 {WSS_ACCESS_REJECTED, WSS_ACCESS_REJECTED},
                 {WSS_ACCESS_APPROVED, WSS_ACCESS_PROXY_NOTICE},
                 {WSS_ACCESS_VALIDATED, WSS_ACCESS_VALIDATED}};
    for (const auto& c : cases) {
        fake_session f(1, 0x1a2b, "srv", c.before);
        own(f);
        const char notice[] = "A105;proxy.example:3128";
        wss_ipc_message(notice, sizeof notice);  // as the server link posts it: with its NUL
        EXPECT_EQ(f.s.access, c.after) << int(c.before);
        ASSERT_EQ(f.got.size(), 1u);
        // A portal of unknown build is shown the host alone.
        EXPECT_EQ(f.got[0], "A105;proxy.example");
        TearDown();
    }
}

// The server link's notices, posted on the WSS thread itself: 105 asks for
// credentials, 106 says they were refused.
TEST_F(Sessions, ProxyNoticesTellWhetherCredentialsWereRefused) {
    uint32_t own_id = ipc_own_id();
    ipc_set_own_id(IPC_ID_WSS);
    for (int failed : {0, 1}) {
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        own(f);
        wss_post_proxy_notice("proxy.example", 3128, failed);
        ASSERT_EQ(f.got.size(), 1u);
        EXPECT_EQ(f.got[0], failed ? "A106;proxy.example" : "A105;proxy.example");
        TearDown();
    }
    ipc_set_own_id(own_id);
}

TEST_F(Sessions, WebProxyNoticeFollowsThePortalsBuild) {
    temp_dir dir;
    path_set_config_dir(dir.path.c_str(), ".", 0);
    proxies_list setups(2);
    setups[0] = {'P', false, {"Office", "proxy.example:3128", "", ""}};
    setups[1] = {'P', false, {"Lab", "lab.example", "", ""}};
    ASSERT_EQ(proxies_write(setups), 0);
    const struct {
        int build;
        const char* notice;
        const char* shown;
    } cases[] = {
        {18209, "A105;proxy.example:3128", "A105;proxy.example"},
        {18209, "A106;nohost", "A106;nohost"},
        {18210, "A105;proxy.example:3128", "A106;Office\tproxy.example:3128"},
        {18210, "A105;lab.example:8080", "A106;Lab\tlab.example:8080"},
        {18300, "A105;other.example:8080", "A105;other.example\tother.example:8080"},
        {18300, "A106;nohost", "A106;nohost\tnohost"},
    };
    for (const auto& c : cases) {
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        f.s.build = c.build;
        own(f);
        wss_ipc_message(c.notice, strlen(c.notice));
        ASSERT_EQ(f.got.size(), 1u) << c.notice;
        EXPECT_EQ(f.got[0], c.shown) << c.build << " " << c.notice;
        TearDown();
    }
    path_set_config_dir(nullptr, ".", 0);
}

TEST_F(Sessions, RelayEngineEventsReachTheOwnersPortal) {
    temp_dir dir;
    path_set_status_dir(dir.path.c_str(), ".", 0);
    std::ofstream(dir / "has_datatunnel") << "";
    fake_session f(3, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
    fake_session other(4, 0x99, "srv", WSS_ACCESS_VALIDATED);
    own(f);
    f.s.next = &other.s;
    wss_thread_state()->active_key = 0x4711;
    const uint32_t events[][4] = {{0, 0, 7, 0}, {0, 0, 8, 0x0a01a8c0}, {0, 0, 9, 0x0501a8c0}};
    for (const auto& ev : events) wss_ipc_message(ev, sizeof ev);
    const std::vector<std::string> want = {"L4711", "g4711;http://192.168.1.10/", "g4711;https://192.168.1.5/"};
    EXPECT_EQ(f.got, want);
    EXPECT_TRUE(other.got.empty());
    path_set_status_dir(nullptr, ".", 0);
}

TEST_F(Sessions, OptionsQueriesAndStatusRouting) {
    fake_session a(1, 0x1a2b, "srv", WSS_ACCESS_APPROVED);
    fake_session b(2, 0x99, "srv", WSS_ACCESS_APPROVED);
    own(a);
    wss_thread_state()->head = &b.s;
    b.s.next = &a.s;
    a.message("O3");
    a.message("O-1");
    EXPECT_EQ(a.s.options, 2u);
    a.message("QC");
    b.message("QC");
    EXPECT_EQ(a.got.back(), "QC1");
    EXPECT_EQ(b.got.back(), "QC0");
    const char status[] = "SK0;";
    wss_ipc_message(status, strlen(status));
    EXPECT_EQ(a.got.back(), "SK0;");
    EXPECT_EQ(b.got.back(), "SB;srv");
    // A repeat is not sent again; a text for one session reaches only it.
    size_t before = a.got.size();
    wss_ipc_message(status, strlen(status));
    EXPECT_EQ(a.got.size(), before);
    const char routed[] = "<2>A104;gone";
    wss_ipc_message(routed, strlen(routed));
    EXPECT_EQ(b.got.back(), "A104;gone");
    EXPECT_EQ(a.got.size(), before);
}

// A session whose portal the user has not accepted claims the owner's
// account: it hears none of the owner's texts, no status but "idle", and its
// login and requests change nothing.
TEST_F(Sessions, UnacceptedPortalHearsNothingAndChangesNothing) {
    fake_session a(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
    fake_session h(2, 0, "", WSS_ACCESS_UNDECIDED);
    h.s.portal_accepted = false;
    snprintf(h.s.portal, sizeof h.s.portal, "%s", "http://127.0.0.2:9");
    own(a);
    wss_thread_state()->head = &h.s;
    h.s.next = &a.s;
    wss_owner_block before = wss_thread_state()->owner;
    h.message("V1;portal.1.18300;srv;1a2b");
    EXPECT_EQ(h.got, std::vector<std::string>{"SI;"});
    EXPECT_EQ(memcmp(&wss_thread_state()->owner, &before, sizeof before), 0);
    // The owner's portal (an older build) gets the web-proxy notice with the host alone.
    const char* const texts[][2] = {
        {"SK0;", "SK0;"}, {"A105;proxy.example:3128", "A105;proxy.example"}, {"g1;http://10.0.0.1/", "g1;http://10.0.0.1/"}};
    for (const auto& t : texts) {
        wss_ipc_message(t[0], strlen(t[0]));
        EXPECT_EQ(a.got.back(), t[1]);
    }
    for (const char* text : {"QA", "QC", "Pa;", "Pc;evil", "D2", "O3"}) h.message(text);
    EXPECT_EQ(h.got, (std::vector<std::string>{"SI;", "QA0", "QC0", "Pa;"}));
    EXPECT_EQ(h.s.options, 0u);
    EXPECT_EQ(h.s.access, WSS_ACCESS_UNDECIDED);
    EXPECT_EQ(wss_thread_state()->owner_access, WSS_ACCESS_VALIDATED);
}

TEST_F(Sessions, CloseCodesSetOptionBitsOnlyWithAccess) {
    struct {
        uint8_t access;
        unsigned code;
        uint32_t options;
    } cases[] = {{WSS_ACCESS_APPROVED, 4001, 1}, {WSS_ACCESS_APPROVED, 4000, 3}, {WSS_ACCESS_APPROVED, 1000, 0},
                 {WSS_ACCESS_UNDECIDED, 4000, 0}};
    for (const auto& c : cases) {
        fake_session f(1, 0x1a2b, "srv", c.access);
        wss_browser_message(&f.s, nullptr, c.code);
        EXPECT_EQ(f.s.options, c.options) << c.code;
    }
}

// Session events as the server-link thread gets them: code and first word.
struct link_events {
    static inline std::vector<std::pair<int, uint32_t>> got;
    static void on_event(int code, const void* data, size_t len) {
        uint32_t word = 0;
        if (data && len >= sizeof word) memcpy(&word, data, sizeof word);
        got.emplace_back(code, word);
    }
};

// The last page of the owner's account goes with options 0 and 1 set: 15 s
// later the device connection is dropped (session event 1, mode 0) and the
// 300 s to forgetting the account begin, unless a page of the account came
// back meanwhile.
TEST_F(Sessions, DelayedShutdownEndsTheConnectionUnlessAPageCameBack) {
    uint32_t own_id = ipc_own_id();
    ipc_set_own_id(IPC_ID_ZID);
    auto hook = core_hooks.browser_session_event;
    core_hooks.browser_session_event = link_events::on_event;
    for (bool came_back : {false, true}) {
        link_events::got.clear();
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        f.s.owner.key = 0x4711;
        own(f);
        wss_state* t = wss_thread_state();
        t->active_key = 0x4711;
        t->active_account = 0x1a2b;
        f.message("O3");
        wss_remote_disconnect(&f.s, -1);
        t->head = nullptr;  // the page is gone
        ASSERT_EQ(t->countdown, 15);
        ASSERT_TRUE(t->delayed);
        ASSERT_TRUE(link_events::got.empty());
        fake_session back(2, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        if (came_back) t->head = &back.s;
        t->countdown_mark_ms -= 15000;
        wss_countdown_tick();
        if (came_back) {
            EXPECT_TRUE(link_events::got.empty());
            EXPECT_EQ(t->active_key, 0x4711u);
            EXPECT_EQ(t->countdown, 0);
        } else {
            EXPECT_EQ(link_events::got, (std::vector<std::pair<int, uint32_t>>{{1, 0}}));
            EXPECT_EQ(t->active_key, 0u);
            EXPECT_EQ(t->owner.account, 0u);
            EXPECT_EQ(t->countdown, 300);
            EXPECT_FALSE(t->delayed);
            // Then the account and server are forgotten.
            t->countdown_mark_ms -= 300000;
            wss_countdown_tick();
            EXPECT_EQ(link_events::got.back(), (std::pair<int, uint32_t>{1, 2}));
            EXPECT_EQ(t->countdown, 0);
        }
        TearDown();
    }
    core_hooks.browser_session_event = hook;
    ipc_set_own_id(own_id);
}

// Session events as the server-link thread gets them, for one test: the
// hook and the thread's endpoint id are put back afterwards.
class LinkEvents : public Sessions {
  protected:
    uint32_t own_id = 0;
    void (*hook)(int, const void*, size_t) = nullptr;
    void SetUp() override {
        own_id = ipc_own_id();
        ipc_set_own_id(IPC_ID_ZID);
        hook = core_hooks.browser_session_event;
        core_hooks.browser_session_event = link_events::on_event;
        link_events::got.clear();
    }
    void TearDown() override {
        core_hooks.browser_session_event = hook;
        ipc_set_own_id(own_id);
        Sessions::TearDown();
    }
    static bool logged(const std::string& line) {
        auto texts = ram_log_texts();
        return std::find(texts.begin(), texts.end(), line) != texts.end();
    }
};

// A second page of the owner's account logs in while the device connection
// is up ('e'): it takes the active connection, with the owner's access
// while the approval is still on record; without the record it is asked
// again and the connection is dropped. Before 'e', or for another account,
// it takes nothing.
TEST_F(LinkEvents, SecondPageOfTheOwnerTakesTheActiveConnection) {
    temp_dir dir;
    path_set_config_dir(dir.path.c_str(), ".", 0);
    const struct {
        const char* name;
        bool on_record;
        const char* status;
        uint32_t account;
        uint32_t key_after, active_after;  // the new page's key; the active connection's
        uint8_t access_after;
        bool taken;  // "Take ownership of active connection"
        std::vector<std::pair<int, uint32_t>> events;
    } rows[] = {
        {"connected, approval on record", true, "Se0;srv\tdev", 0x1a2b, 0x4711, 0x4711, WSS_ACCESS_VALIDATED, true,
         {{2, 0x1a2b}}},
        {"connected, approval gone", false, "Se0;srv\tdev", 0x1a2b, 0x4711, 0, WSS_ACCESS_UNDECIDED, true,
         {{1, 0}, {2, 0x1a2b}}},
        {"not connected yet", true, "SY0;", 0x1a2b, 0, 0, WSS_ACCESS_VALIDATED, false, {{2, 0x1a2b}}},
        {"another account", true, "Se0;srv\tdev", 0x99, 0, 0x4711, WSS_ACCESS_UNDECIDED, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove((dir / "proxies.ks").c_str());
        ramlog_clear_all();
        link_events::got.clear();
        fake_session a(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        a.s.owner.key = 0x4711;
        if (r.on_record) account_approval_store(&a.s);
        own(a);
        wss_state* t = wss_thread_state();
        t->active_key = 0x4711;
        t->active_account = 0x1a2b;
        t->status_len = size_t(snprintf(t->status, sizeof t->status, "%s", r.status));
        fake_session b(2, 0, "", WSS_ACCESS_UNDECIDED);
        b.s.next = t->head;
        t->head = &b.s;
        b.message("V1;portal.1.18300;srv;" + (r.account == 0x99 ? std::string("99") : std::string("1a2b")));
        EXPECT_EQ(b.s.owner.key, r.key_after);
        EXPECT_EQ(t->active_key, r.active_after);
        EXPECT_EQ(b.s.access, r.access_after);
        EXPECT_EQ(t->owner.id, r.account == 0x99 ? 1u : 2u);  // whose block the thread keeps
        EXPECT_EQ(logged("Take ownership of active connection"), r.taken);
        EXPECT_EQ(link_events::got, r.events);
        Sessions::TearDown();
    }
    path_set_config_dir(nullptr, ".", 0);
}

// The last page of the owner goes while its connection is the active one:
// option bit 0 alone keeps the connection (no event, no countdown); without
// it the device is dropped at once (session event 1, mode 0); with bits 0
// and 1 the end is delayed by 15 s.
TEST_F(LinkEvents, LastPageGoingKeepsTheConnectionWithOptionBitZeroAlone) {
    const struct {
        uint32_t options;
        uint32_t active_after;
        int countdown;
        const char* line;  // logged, or null
        std::vector<std::pair<int, uint32_t>> events;
    } rows[] = {
        {1, 0x4711, 0, "Keeping remote connection active", {}},
        {0, 0, 0, nullptr, {{1, 0}}},
        {3, 0x4711, 15, "Delayed remote connection shutdown", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        ramlog_clear_all();
        link_events::got.clear();
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
        f.s.owner.key = 0x4711;
        f.s.options = r.options;
        own(f);
        wss_state* t = wss_thread_state();
        t->active_key = 0x4711;
        t->active_account = 0x1a2b;
        wss_remote_disconnect(&f.s, -1);
        EXPECT_EQ(t->active_key, r.active_after);
        EXPECT_EQ(t->countdown, r.countdown);
        EXPECT_EQ(link_events::got, r.events);
        EXPECT_TRUE(!r.line || logged(r.line)) << (r.line ? r.line : "");
        Sessions::TearDown();
    }
}

// The server's forced logout (session event 1 above mode 2, posted back as
// wss event 12): every page of the owner is told 107, the active connection
// is forgotten; a page of another account hears nothing.
TEST_F(Sessions, ForcedLogoutAnswersTheOwnersPages) {
    fake_session a(1, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
    fake_session a2(2, 0x1a2b, "srv", WSS_ACCESS_VALIDATED);
    fake_session other(3, 0x99, "srv", WSS_ACCESS_VALIDATED);
    own(a);
    wss_state* t = wss_thread_state();
    a.s.next = &a2.s;
    a2.s.next = &other.s;
    t->active_key = 0x4711;
    t->active_account = 0x1a2b;
    const uint32_t logout[] = {0, 0, 12, 0};
    wss_ipc_message(logout, sizeof logout);
    for (fake_session* f : {&a, &a2}) EXPECT_EQ(f->got, std::vector<std::string>{"A107;Logout forced by administrator"});
    EXPECT_TRUE(other.got.empty());
    EXPECT_EQ(t->active_key, 0u);
    EXPECT_EQ(t->active_account, 0u);
}

// The neighbours of the sessions: a browser-access proxy that answers with a
// fixed port (or none), a viewer launcher with three rows, and the relay
// driver's endpoint taken by this thread.
struct neighbours {
    static inline std::vector<std::string> port_requests;
    static inline std::vector<std::string> launches;
    static inline std::vector<std::string> relay;
    static inline uint16_t answer_port;

    static int port_request(const void* payload, size_t len, void* answer, size_t answer_size) {
        port_requests.emplace_back(static_cast<const char*>(payload), len);
        if (!answer || !answer_port) return -1;
        uint8_t out[WSS_PORT_ANSWER_SIZE];
        size_t n = wss_port_answer_write({0x0100007f, answer_port}, out);
        memcpy(answer, out, n < answer_size ? n : answer_size);
        return int(n);
    }
    static bool viewer_find(const char* service, bool local_port, wss_viewer* out) {
        const struct {
            const char* service;
            unsigned flags;
        } rows[] = {{"vnc", 6}, {"ssh", 4}, {"rdp", 12}};
        for (const auto& r : rows) {
            if (strcmp(r.service, service) != 0) continue;
            out->flags = r.flags;
            out->program = local_port ? "local" : "direct";
            return true;
        }
        return false;
    }
    static int viewer_launch(const wss_viewer& v, const wss_viewer_request& r, std::string* text) {
        launches.push_back(v.program + " " + r.service + " " + r.host + ":" + r.port + " " + r.real_host + ":" +
                           r.real_port + " " + r.user);
        if (strcmp(r.service, "rdp") == 0) *text = "Bad service command format";
        return strcmp(r.service, "rdp") == 0 ? 2 : 0;
    }
    static void relay_text(const void* data, size_t len) { relay.emplace_back(static_cast<const char*>(data), len); }
};

class Neighbours : public Sessions {
  protected:
    void SetUp() override {
        neighbours::port_requests.clear();
        neighbours::launches.clear();
        neighbours::relay.clear();
        neighbours::answer_port = 40000;
        wss_hooks = {neighbours::port_request, neighbours::viewer_find, neighbours::viewer_launch, nullptr};
        ipc_set_own_id(IPC_ID_ZEZ);
        ipc_reopen();
        ipc_set_handler(IPC_ZEZ_BROWSER_TEXT, neighbours::relay_text);
    }
    void TearDown() override {
        ipc_set_handler(IPC_ZEZ_BROWSER_TEXT, nullptr);
        ipc_close();
        ipc_set_own_id(0);
        wss_hooks = {};
        Sessions::TearDown();
    }
};

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

TEST_F(Neighbours, LocalPortRequests) {
    struct {
        const char* message;
        uint16_t answer_port;
        const char* request;  // hex of the payload, "" for none
        const char* reply;    // "" for none
    } cases[] = {
        {"G1;127.0.0.1;80", 40000, "010000507f00000100000000000000", "G0;127.0.0.1;80;127.0.0.1;40000"},
        {"G1;10.1.2.3;8080", 0, "01001f900a01020300000000000000", "G1;10.1.2.3;8080"},
        {"G0;10.1.2.3;8080", 40000, "00001f900a01020300000000000000", ""},
        {"G", 40000, "58", ""},
        {"G1;10.1.2.3", 40000, "", ""},
        {"G1;10.1.2.3;0", 40000, "", ""},
        {"G1;no.such.name;80", 40000, "", "G1;no.such.name;80"},
    };
    for (const auto& c : cases) {
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_APPROVED);
        own(f);
        neighbours::port_requests.clear();
        neighbours::answer_port = c.answer_port;
        f.message(c.message);
        std::string want = c.request;
        if (want.size() == 30) want += "00";  // 16 bytes
        EXPECT_EQ(neighbours::port_requests.empty() ? "" : hex(neighbours::port_requests[0]), want) << c.message;
        EXPECT_EQ(f.got.empty() ? "" : f.got.back(), c.reply) << c.message;
        Sessions::TearDown();
    }
    // Below approval the letter is dropped.
    fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_UNDECIDED);
    f.message("G1;127.0.0.1;80");
    EXPECT_TRUE(f.got.empty());
}

TEST_F(Neighbours, ViewerRequests) {
    struct {
        const char* message;
        bool port_request;
        const char* launch;  // "" for none
        const char* reply;
    } cases[] = {
        // The owner's server: a local port for a loopback host, a marked one for a VNC row.
        {"J1;127.0.0.1;5900;vnc\tsrv\t\tann\t\t", true, "local vnc 127.0.0.1:40000 127.0.0.1:5900 ann",
         "J0;127.0.0.1;5900"},
        // A row without the any-host flag keeps a host outside 127.x as it is.
        {"J1;10.0.0.5;22;ssh\tsrv\t\tann\tpw\t", false, "local ssh 10.0.0.5:22 10.0.0.5:22 ann",
         "J0;10.0.0.5;22"},
        // Another server: no local port.
        {"J1;127.0.0.1;5900;vnc\tother\t\t\t\t", false, "direct vnc 127.0.0.1:5900 127.0.0.1:5900 ",
         "J0;127.0.0.1;5900"},
        {"J1;10.0.0.5;3389;rdp\t\t\t\t\t", false, "direct rdp 10.0.0.5:3389 10.0.0.5:3389 ",
         "J2;10.0.0.5;3389;Bad service command format"},
        {"J1;10.0.0.5;23;telnet\tsrv\t\t\t\t", false, "", "J0;10.0.0.5;23"},
        // Missing separators or port 0: no answer.
        {"J1;10.0.0.5;22;ssh\tsrv\t\tann\tpw", false, "", ""},
        {"J1;10.0.0.5;0;ssh\tsrv\t\t\t\t", false, "", ""},
    };
    for (const auto& c : cases) {
        fake_session f(1, 0x1a2b, "srv", WSS_ACCESS_APPROVED);
        own(f);
        neighbours::port_requests.clear();
        neighbours::launches.clear();
        f.message(c.message);
        EXPECT_EQ(!neighbours::port_requests.empty(), c.port_request) << c.message;
        if (c.port_request) {
            EXPECT_EQ(uint8_t(neighbours::port_requests[0][0]), 0x03) << c.message;
        }
        EXPECT_EQ(neighbours::launches.empty() ? "" : neighbours::launches[0], c.launch) << c.message;
        EXPECT_EQ(f.got.empty() ? "" : f.got.back(), c.reply) << c.message;
        Sessions::TearDown();
    }
}

TEST_F(Neighbours, RelayDriverTexts) {
    fake_session f(0x2c, 0x1a2b, "srv", WSS_ACCESS_APPROVED);
    own(f);
    temp_dir dir;
    path_set_status_dir(dir.path.c_str(), ".", 0);
    std::ofstream(dir / "latency") << "x";
    f.message("LT1");
    f.message("LR");
    f.message("Wrelays;all");
    f.message("wx");
    const std::vector<std::string> want = {"T1", "L", "<2c>Wrelays;all", "<2c>wx"};
    EXPECT_EQ(neighbours::relay, want);
    port_stat_info st;
    EXPECT_NE(port_stat((dir / "latency").c_str(), &st), 0);
    path_set_status_dir(nullptr, ".", 0);
}

TEST_F(Neighbours, TestResults) {
    temp_dir dir;
    path_set_status_dir(dir.path.c_str(), ".", 0);
    auto put = [&](const char* name, std::vector<uint64_t> values) {
        std::ofstream out(dir / name, std::ios::binary);
        for (uint64_t v : values) out.write(reinterpret_cast<const char*>(&v), 8);  // little-endian host
    };
    auto results = [&]() {
        fake_session f(0x2c, 0x1a2b, "srv", WSS_ACCESS_APPROVED);
        f.s.owner.key = 0x77;
        own(f);
        f.message("L");
        std::string got = f.got.empty() ? "" : f.got.back();
        Sessions::TearDown();
        return got;
    };
    EXPECT_EQ(results(), "L77;X");
    std::ofstream(dir / "has_datatunnel") << "";
    EXPECT_EQ(results(), "L77");
    // Two stamps are too few. Ours stand first and every second place, the
    // site's (another clock, here far ahead) between: round trips of 10.0,
    // 20.05 and 5.04 ms.
    put("latency", {1000, 10001000});
    EXPECT_EQ(results(), "L77");
    const uint64_t site = 0x5eed000000000ull;
    put("latency", {1000, site, 10001000, site + 7, 30051000, site + 9, 35091000});
    put("bwtest", {2048000, 1});
    EXPECT_EQ(results(), "L77;5.0;11.7;20.1;B;2000");
    put("bwtest", {2048000, 0});
    EXPECT_EQ(results(), "L77;5.0;11.7;20.1;E");
    path_set_status_dir(nullptr, ".", 0);
}

}  // namespace
