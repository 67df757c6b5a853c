// Whether the link to Keystead fails, as the tray shows it: "Connecting"
// stands only for a connection being made; while the link fails the tray
// shows the problem with its reason.
//
// Fed from two sides: the server link's thread tells when a connection pass
// starts (each attempt), when the link waits without parameters and when
// the server refused the client; the poll thread tells what the status line
// shows. A pass that starts while the one before never had the link up, a
// status line that marks the link down, and a refusal make the link fail;
// the link up, or a link with nothing to connect to, ends it. The reason
// shown is the newest failure's: a pass that failed gives its own (unless
// the server refused it, which is its reason already). Any thread.
#pragma once
#include <mutex>
#include <string>

struct tray_link_watch {
    std::mutex lock;
    bool passed = false;   // a pass has started since the link last waited
    bool pass_up = false;  // the link was up in the current pass
    bool pass_refused = false;  // the server refused the client in the current pass
    std::string problem;   // "" while the link does not fail
};

enum tray_link_event {
    TRAY_LINK_PASS_STARTS,  // a connection attempt begins
    TRAY_LINK_WAITS,        // no parameters: nothing to connect to
    TRAY_LINK_REFUSED,      // the server refused the client
};

// reason: what to show when this makes the link fail (for a pass that
// starts, why the one before failed). True when the problem shown changed.
bool tray_link_event_seen(tray_link_watch* w, tray_link_event event, const std::string& reason);
// The status line's connection sign ('+' up, '?' being made, '-' down, 0 no
// line) and, for '-', its message (the reason when not empty, else
// fallback). True when the problem shown changed.
bool tray_link_status_seen(tray_link_watch* w, char sign, const std::string& message, const std::string& fallback);
// "" while the link does not fail; else its reason.
std::string tray_link_problem(tray_link_watch* w);
