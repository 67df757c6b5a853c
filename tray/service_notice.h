// The lines FernlockSvc writes on the tray's held connection
// (service/tray_hold.h), as the tray takes them: a refusal or a withdrawal of
// one of this user's routes or addresses, with the service's cause, is a
// problem to show; the line that the host's networks changed asks for what
// was refused to be tried again.
//
// The service's words name uids, interfaces and masks: they go to the
// notification and the log whole, while the tooltip shows a short, plain
// text of what is wrong and what to do, which fits its 127 bytes.
#pragma once
#include <string>

enum tray_notice_kind {
    TRAY_NOTICE_REFUSED,           // a route or address refused (also any line not known)
    TRAY_NOTICE_WITHDRAWN,         // a route or address taken back
    TRAY_NOTICE_NETWORKS_CHANGED,  // the host's connected networks changed
};

tray_notice_kind tray_notice_kind_of(const std::string& line);
// The tooltip's text for a refusal or withdrawal.
std::string tray_notice_summary(const std::string& line);
