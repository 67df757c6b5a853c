// Browser sessions in memory: sessions put into this thread's list with a
// sink for what they are sent, driven by browser messages and by the texts
// other threads post to the WSS thread.
#include "webconsole/wss_session.h"

#include <gtest/gtest.h>

#include <cstring>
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
        wss_ipc_message(notice, strlen(notice));
        EXPECT_EQ(f.s.access, c.after) << int(c.before);
        ASSERT_EQ(f.got.size(), 1u);
        EXPECT_EQ(f.got[0], notice);
        TearDown();
    }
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

}  // namespace
