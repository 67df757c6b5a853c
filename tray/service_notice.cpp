#include "tray/service_notice.h"

#include <algorithm>
#include <cstdio>

#include "service/rpc/rpc.h"

namespace {

struct kind_row {
    const char* start;
    bool whole;  // the line is exactly this
    tray_notice_kind kind;
};
const kind_row kind_rows[] = {
    {RPC_NOTICE_NETWORKS_CHANGED, true, TRAY_NOTICE_NETWORKS_CHANGED},
    {"withdrawn", false, TRAY_NOTICE_WITHDRAWN},
};

// A cause the service gives, by the words that name it, and what the user
// reads for it: %s is the word after them (a network, an interface or an
// address), which the service writes without blanks.
struct cause_row {
    const char* words;
    const char* summary;
};
const cause_row cause_rows[] = {
    {"inside the connected network ",
     "A network this computer is on (%s) overlaps the sites' addresses: leave it to reach the devices"},
    {", routed through ", "Another connection (%s) routes the sites' addresses: end it to reach the devices"},
    {"the system's resolver ", "A site's addresses cover this computer's DNS server (%s): ask the site's administrator"},
    {"the Keystead server's address ",
     "A site's addresses cover the Keystead server (%s): ask the site's administrator"},
    {" networks are routed into ",
     "The sites ask for more networks than one user may route: ask the sites' administrator"},
    {" addresses into ", "The sites ask for more addresses than one user may route: ask the sites' administrator"},
};
constexpr char OTHER_CAUSE[] =
    "The Fernlock service refused a route to a site's devices (the notification says why): ask the site's "
    "administrator";
// The longest word a summary takes: a network "255.255.255.255/32", an
// interface's name of 15.
constexpr size_t WORD_MAX = 18;
constexpr size_t SUMMARY_MAX = 160;

}  // namespace

tray_notice_kind tray_notice_kind_of(const std::string& line) {
    for (const kind_row& row : kind_rows)
        if (row.whole ? line == row.start : line.rfind(row.start, 0) == 0) return row.kind;
    return TRAY_NOTICE_REFUSED;
}

std::string tray_notice_summary(const std::string& line) {
    for (const cause_row& row : cause_rows) {
        size_t at = line.find(row.words);
        if (at == std::string::npos) continue;
        at += std::char_traits<char>::length(row.words);
        std::string word = line.substr(at, std::min(line.find(' ', at), line.size()) - at).substr(0, WORD_MAX);
        char text[SUMMARY_MAX];
        std::snprintf(text, sizeof text, row.summary, word.c_str());
        return text;
    }
    return OTHER_CAUSE;
}
