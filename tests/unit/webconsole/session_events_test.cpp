// The device connection's later events on the server-link thread, as the
// portal sees them: what the WSS thread is sent for an activation the server
// asks to retry, one it gave up on, a device the server took away, and the
// relay driver's end after it.
#include "webconsole/session_events.h"

#include "core/conf.h"
#include "core/ipc.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SESSION = 0x2a;
constexpr unsigned WSS_TEXT = 0;  // the WSS thread's message type for texts
constexpr size_t REPORT_SIZE = 276;

std::vector<char> report(uint32_t result, const char* text = "") {
    std::vector<char> r(REPORT_SIZE, 0);
    memcpy(r.data(), &result, 4);
    snprintf(r.data() + 4, 196, "%s", text);
    return r;
}

struct step {
    int code;
    std::vector<char> data;
    const char* posted;  // the text the WSS thread is sent, "" for none
    int state_after;
    uint32_t device_after;
};

struct road {
    const char* name;
    int state;
    int retries;
    std::vector<step> steps;
};

// Texts the session events send to the WSS thread, as the WSS thread
// receives them: status letters "S<letter><value>;" and routed texts.
std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[2048];
    int n;
    while ((n = ipc_recv(WSS_TEXT, buf, sizeof buf, -1)) > 0)
        if (buf[0] == 'S' || buf[0] == '<') out.emplace_back(buf, size_t(n));
    return out;
}

TEST(SessionEvents, RetriesDeactivationAndTheDriversEndReachThePortal) {
    const std::vector<char> gone(std::begin("Disconnected by Administrator"), std::end("Disconnected by Administrator") - 1);
    const road roads[] = {
        {"a retry while retries remain", BSS_ACTIVATING, 20,
         {{5, report(1), "SR0;", BSS_ACCEPTED, 7}}},
        {"the last retry gives up", BSS_ACTIVATING, 1, {{5, report(1), "", BSS_IDLE, 0}}},
        {"the device taken away, then the driver's end", BSS_ACTIVATED, 20,
         {{6, gone, "<2a>A104;Disconnected by Administrator", BSS_DEACTIVATED, 0},
          {7, {}, "SY0;", BSS_ACCEPTED, 0}}},
        // The device is activated again, once its account is found approved
        // (none is, here).
        {"a driver that ends by itself", BSS_ACTIVATED, 20,
         {{7, {}, "SF0;Account no longer validated", BSS_ACCEPTED, 0}}},
    };
    // This thread posts to the WSS thread; the test reads what arrives.
    ipc_set_own_id(IPC_ID_WSS);
    ASSERT_GE(ipc_open(), 0);
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        std::thread link([&] {
            browser_session_state* s = browser_session();
            s->state = r.state;
            s->session = SESSION;
            s->device = 7;
            s->account = 3;
            s->retries = r.retries;
            for (const auto& st : r.steps) {
                browser_session_event(st.code, st.data.empty() ? nullptr : st.data.data(), st.data.size());
                EXPECT_EQ(s->state, st.state_after) << "event " << st.code;
                EXPECT_EQ(s->device, st.device_after) << "event " << st.code;
            }
        });
        link.join();
        std::vector<std::string> want;
        for (const auto& st : r.steps)
            if (*st.posted) want.push_back(st.posted);
        std::vector<std::string> got = received();
        std::vector<std::string> statuses;
        for (const auto& g : got)
            if (g.rfind("SR", 0) == 0 || g.rfind("SY", 0) == 0 || g.rfind("SF", 0) == 0 ||
                g.find("A104;") != std::string::npos)
                statuses.push_back(g);
        EXPECT_EQ(statuses, want);
    }
    ipc_close();
}

}  // namespace

namespace {

// A link reset (event 2 without data) pauses 2,000 ms before the browser is
// detached, but only while a device was accepted or connected.
TEST(SessionEvents, ALinkResetWhileAcceptedPausesBeforeTheDetach) {
    static std::vector<unsigned> pauses;
    browser_session_pause_hook([](unsigned ms) { pauses.push_back(ms); });
    ipc_set_own_id(IPC_ID_WSS);
    ASSERT_GE(ipc_open(), 0);
    for (int state : {BSS_LINK_UP, BSS_ACCEPTED, BSS_ACTIVATED}) {
        pauses.clear();
        std::thread link([&] {
            browser_session()->state = state;
            browser_session_event(2, nullptr, 0);
            EXPECT_EQ(browser_session()->state, BSS_IDLE);
        });
        link.join();
        EXPECT_EQ(pauses, state > BSS_LINK_UP ? std::vector<unsigned>{2000} : std::vector<unsigned>{}) << state;
        received();
    }
    ipc_close();
    browser_session_pause_hook(nullptr);
}

}  // namespace

namespace {

// What the session events send to the WSS thread, in order: texts as they
// are, wss events as "event <kind> <value>".
std::vector<std::string> posted() {
    std::vector<std::string> out;
    char buf[2048];
    int n;
    while ((n = ipc_recv(WSS_TEXT, buf, sizeof buf, -1)) > 0) {
        if (n == 16 && buf[0] == 0) {
            uint32_t ev[4];
            memcpy(ev, buf, sizeof ev);
            out.push_back("event " + std::to_string(ev[2]) + " " + std::to_string(ev[3]));
        } else {
            out.emplace_back(buf, size_t(n));
        }
    }
    return out;
}

struct disconnect_row {
    const char* name;
    int code;
    uint32_t mode;  // event 1's data
    int state, state_after;
    uint32_t device;
    const char* server;  // the server a browser session named
    uint32_t device_after, account_after;
    size_t token_after;
    const char* server_after;  // the setting's (the record's is "" after mode 2)
    std::vector<std::string> posted;
};

// A disconnect by mode (1 forgets the account and token, 2 the server too,
// above 2 the portal is told of the forced logout); the relay services
// switched off (8) while the link is up; the tick (9) that activates a
// chosen device once the server accepted the account.
TEST(SessionEvents, DisconnectModesServicesOffAndTheTick) {
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    conf_init(nullptr);
    conf_set(CONF_DISABLEAUTH, "2");  // every account is approved
    const disconnect_row rows[] = {
        {"mode 0", 1, 0, BSS_ACCEPTED, BSS_ACCEPTED, 7, "srv", 0, 3, 3, "srv", {}},
        {"mode 1", 1, 1, BSS_ACCEPTED, BSS_ACCEPTED, 7, "srv", 0, 0, 0, "srv", {}},
        {"mode 2", 1, 2, BSS_ACCEPTED, BSS_IDLE, 7, "srv", 0, 0, 0, "", {"event 3 0"}},
        {"mode 3", 1, 3, BSS_ACCEPTED, BSS_IDLE, 7, "srv", 0, 0, 0, "", {"event 12 0", "event 3 0"}},
        // A server the user configured himself stays for the link's next attempt.
        {"mode 2, no server named", 1, 2, BSS_LINK_UP, BSS_LINK_UP, 0, "", 0, 0, 0, "srv", {}},
        {"services off", 8, 0, BSS_LINK_UP, BSS_IDLE, 0, "srv", 0, 3, 3, "srv", {"SF0;Fernlock not attached"}},
        {"services off, link down", 8, 0, BSS_IDLE, BSS_IDLE, 0, "srv", 0, 3, 3, "srv", {}},
        // The activation cannot be sent here (no link): it was tried.
        {"tick", 9, 0, BSS_ACCEPTED, BSS_IDLE, 7, "srv", 7, 3, 3, "srv", {}},
        {"tick while connected", 9, 0, BSS_ACTIVATED, BSS_ACTIVATED, 7, "srv", 7, 3, 3, "srv", {}},
        {"tick without a device", 9, 0, BSS_ACCEPTED, BSS_ACCEPTED, 0, "srv", 0, 3, 3, "srv", {}},
    };
    ipc_set_own_id(IPC_ID_WSS);
    ASSERT_GE(ipc_open(), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        conf_set(CONF_SERVER, "srv");
        std::thread link([&] {
            SCOPED_TRACE(r.name);  // a trace is the thread's own
            browser_session_state* s = browser_session();
            s->state = r.state;
            s->session = SESSION;
            snprintf(s->server, sizeof s->server, "%s", r.server);
            s->device = r.device;
            s->account = 3;
            memcpy(s->token, "tok", 3);
            s->token_len = 3;
            browser_session_event(r.code, r.code == 1 ? &r.mode : nullptr, r.code == 1 ? sizeof r.mode : 0);
            EXPECT_EQ(s->state, r.state_after);
            EXPECT_EQ(s->device, r.device_after);
            EXPECT_EQ(s->account, r.account_after);
            EXPECT_EQ(s->token_len, r.token_after);
            EXPECT_STREQ(s->server, r.code == 1 && r.mode >= 2 ? "" : r.server);
        });
        link.join();
        EXPECT_STREQ(conf_get(CONF_SERVER), r.server_after);
        EXPECT_EQ(posted(), r.posted);
    }
    ipc_close();
    conf_set(CONF_DISABLEAUTH, "0");
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace
