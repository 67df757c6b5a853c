// The link watch by sequences of what the server link and its status line
// tell: each step, and the problem shown after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/link_watch.h"

namespace {

constexpr char FAILED[] = "Could not connect to Keystead";
constexpr char UNTRUSTED[] = "Could not connect to Keystead: the server's certificate is not trusted";

// One observation: 'P' a pass starts (why the one before failed: message,
// else FAILED), 'W' the link waits, 'R' refused, or a status sign ('+', '?',
// '-' with message, 0 for no line).
struct step {
    char what;
    const char* message;
    const char* shown;  // the problem after the step
};

void run(const char* name, const std::vector<step>& steps) {
    tray_link_watch w;
    for (size_t i = 0; i < steps.size(); i++) {
        const step& s = steps[i];
        if (s.what == 'P') tray_link_event_seen(&w, TRAY_LINK_PASS_STARTS, *s.message ? s.message : FAILED);
        else if (s.what == 'W') tray_link_event_seen(&w, TRAY_LINK_WAITS, "");
        else if (s.what == 'R') tray_link_event_seen(&w, TRAY_LINK_REFUSED, "Connection rejected by Keystead");
        else tray_link_status_seen(&w, s.what == '0' ? 0 : s.what, s.message, FAILED);
        EXPECT_EQ(tray_link_problem(&w), s.shown) << name << ", step " << i;
    }
}

TEST(TrayLinkWatch, FailsWhileAttemptsFailAndClearsWhenTheLinkIsUp) {
    run("an attempt that comes up", {{'P', "", ""}, {'?', "", ""}, {'+', "", ""}, {'P', "", ""}, {'+', "", ""}});
    run("attempts that never come up", {{'P', "", ""}, {'?', "", ""}, {'0', "", ""}, {'P', "", FAILED},
                                        {'?', "", FAILED}, {'P', "", FAILED}, {'+', "", ""}});
    run("the line marks the link down", {{'P', "", ""}, {'+', "", ""}, {'-', "Connection Failed!", "Connection Failed!"},
                                         {'P', "", "Connection Failed!"}, {'-', "", FAILED}, {'+', "", ""}});
    run("refused", {{'P', "", ""}, {'R', "", "Connection rejected by Keystead"},
                    {'P', "", "Connection rejected by Keystead"}});
    run("nothing to connect to", {{'P', "", ""}, {'P', "", FAILED}, {'W', "", ""}, {'P', "", ""}, {'W', "", ""}});
}

// The reason shown is the newest failed pass's, whichever came first; a
// pass the server refused keeps the refusal as its reason.
TEST(TrayLinkWatch, ShowsTheNewestFailuresReason) {
    run("down, then untrusted", {{'P', "", ""}, {'P', FAILED, FAILED}, {'P', UNTRUSTED, UNTRUSTED},
                                 {'P', UNTRUSTED, UNTRUSTED}});
    run("untrusted, then down", {{'P', "", ""}, {'P', UNTRUSTED, UNTRUSTED}, {'P', FAILED, FAILED}});
    run("refused, then down", {{'P', "", ""}, {'R', "", "Connection rejected by Keystead"},
                               {'P', FAILED, "Connection rejected by Keystead"}, {'P', FAILED, FAILED}});
}

TEST(TrayLinkWatch, TellsWhenTheProblemShownChanges) {
    tray_link_watch w;
    EXPECT_FALSE(tray_link_event_seen(&w, TRAY_LINK_PASS_STARTS, FAILED));
    EXPECT_TRUE(tray_link_event_seen(&w, TRAY_LINK_PASS_STARTS, FAILED));
    EXPECT_FALSE(tray_link_event_seen(&w, TRAY_LINK_PASS_STARTS, FAILED));
    EXPECT_FALSE(tray_link_status_seen(&w, '?', "", FAILED));
    EXPECT_TRUE(tray_link_status_seen(&w, '+', "", FAILED));
    EXPECT_FALSE(tray_link_status_seen(&w, '+', "", FAILED));
}

}  // namespace
