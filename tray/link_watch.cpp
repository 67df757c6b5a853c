/*
 * Tracks whether the link fails from the two feeds, under one mutex. Events reset or mark the
 * per-pass flags, and status lines mark the pass up or report a failure. set_problem is the only
 * place the shown problem changes, and callers pass on its true only when the text actually
 * differed.
 */
#include "tray/link_watch.h"

#include "core/log.h"

namespace {

// The one place the shown problem changes, logged with its cause.
bool set_problem(tray_link_watch* w, const std::string& problem, const char* cause) {
    // An unchanged problem returns false without logging, so repeated reports of the same reason
    // neither log again nor count as a change.
    if (w->problem == problem) return false;
    if (problem.empty()) log_info("tray: link to Keystead no longer failing (%s)", cause);
    else log_info("tray: link to Keystead failing: %s (%s)", problem.c_str(), cause);
    w->problem = problem;
    return true;
}

}  // namespace

bool tray_link_event_seen(tray_link_watch* w, tray_link_event event, const std::string& reason) {
    std::lock_guard<std::mutex> hold(w->lock);
    switch (event) {
    case TRAY_LINK_PASS_STARTS: {
        // A pass counts as failed only if an earlier one started since the last wait and was
        // neither up nor refused. A refused pass already set its own reason, which this must not
        // overwrite.
        bool failed = w->passed && !w->pass_up && !w->pass_refused;
        w->passed = true;
        w->pass_up = w->pass_refused = false;
        if (failed) return set_problem(w, reason, "the last attempt ended without the link up");
        return false;
    }
    case TRAY_LINK_WAITS:
        w->passed = w->pass_up = w->pass_refused = false;
        return set_problem(w, "", "nothing to connect to");
    case TRAY_LINK_REFUSED:
        w->pass_refused = true;
        return set_problem(w, reason, "refused by the server");
    }
    return false;
}

bool tray_link_status_seen(tray_link_watch* w, char sign, const std::string& message, const std::string& fallback) {
    std::lock_guard<std::mutex> hold(w->lock);
    if (sign == '+') {
        w->pass_up = true;
        return set_problem(w, "", "link up");
    }
    // The flags stay untouched here, so the next pass start still judges the current pass by
    // pass_up. An empty message shows fallback instead.
    if (sign == '-') return set_problem(w, message.empty() ? fallback : message, "the status line marks the link down");
    return false;
}

std::string tray_link_problem(tray_link_watch* w) {
    std::lock_guard<std::mutex> hold(w->lock);
    return w->problem;
}
