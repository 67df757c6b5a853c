// The service's lines on the held connection as the tray takes them: which
// kind each is, and what the tooltip says for a refusal or withdrawal.
#include <gtest/gtest.h>

#include "service/rpc/rpc.h"
#include "tray/service_notice.h"

namespace {

// sizeof counts the string's terminating NUL, so this is 127 - 9 = 118 characters; that NUL's byte
// stands for the line end after the name, and 127 is the tooltip length the status tests cut to.
constexpr size_t TOOLTIP_ROOM = 127 - sizeof "Fernlock";  // the product's name and a line end

// Text that names no known kind, and the networks-changed notice with more text after it, are both
// taken as a refusal.
TEST(TrayServiceNotice, TellsTheKindsApart) {
    // Each row pairs a line as the service sends it with the kind the tray must give it.
    struct {
        const char* line;
        tray_notice_kind kind;
    } rows[] = {
        {RPC_NOTICE_NETWORKS_CHANGED, TRAY_NOTICE_NETWORKS_CHANGED},
        {"the host's networks changed: more", TRAY_NOTICE_REFUSED},
        {"withdrawn (the host's networks changed): the route 10.127.129.5/32 on fl1 (uid 2001): inside the "
         "connected network 10.127.129.0/24",
         TRAY_NOTICE_WITHDRAWN},
        {"refused: uid 2001 may not add the route 10.127.129.5/255.255.255.255 on interface 6: wider than a /8",
         TRAY_NOTICE_REFUSED},
        {"anything else", TRAY_NOTICE_REFUSED},
    };
    // The streamed line tells which row failed.
    for (const auto& r : rows) EXPECT_EQ(tray_notice_kind_of(r.line), r.kind) << r.line;
}

// Each cause has its plain text, whole within the tooltip's room however
// long the network, interface or address it names.
TEST(TrayServiceNotice, SaysWhatIsWrongAndWhatToDo) {
    // Each row pairs a service line with its whole expected summary; the numbers shown are the
    // widest forms of each field.
    struct {
        const char* line;
        // The last row's cause has no text of its own, so it gets the general refusal summary.
        const char* summary;
    } rows[] = {
        {"refused: uid 4821 may not add the route 10.127.129.5/255.255.255.255 on interface 6: inside the connected "
         "network 10.127.129.0/24",
         "A network this computer is on (10.127.129.0/24) overlaps the sites' addresses: leave it to reach the devices"},
        {"withdrawn (the host's networks changed): the address 10.127.128.130/27 of fl123 (uid 4821): inside the "
         "connected network 255.255.255.255/32",
         "A network this computer is on (255.255.255.255/32) overlaps the sites' addresses: leave it to reach the "
         "devices"},
        {"refused: uid 4821 may not add the route 10.127.129.5/255.255.255.255 on interface 6: it lies inside "
         "10.127.129.0/24, routed through a-long-vpn-name",
         "Another connection (a-long-vpn-name) routes the sites' addresses: end it to reach the devices"},
        {"refused: uid 4821 may not add the route 10.0.0.0/255.0.0.0 on interface 6: it holds the system's resolver "
         "255.255.255.255",
         "A site's addresses cover this computer's DNS server (255.255.255.255): ask the site's administrator"},
        {"withdrawn (a Keystead server address in use): the route 10.0.0.0/8 on fl1 (uid 4821): it holds the Keystead "
         "server's address 10.1.2.3 in use",
         "A site's addresses cover the Keystead server (10.1.2.3): ask the site's administrator"},
        {"refused: uid 4821 may not add the route 11.0.0.0/255.0.0.0 on interface 6: it would route 50331648 "
         "addresses into the adapters of uid 4821 (at most 33554432)",
         "The sites ask for more addresses than one user may route: ask the sites' administrator"},
        {"refused: uid 4821 may not add the route 11.0.0.0/255.255.255.0 on interface 6: 1024 networks are routed "
         "into the adapters of uid 4821 already (at most 1024)",
         "The sites ask for more networks than one user may route: ask the sites' administrator"},
        {"refused: uid 4821 may not add the route 127.0.0.0/255.0.0.0 on interface 6: inside the loopback network "
         "127.0.0.0/8",
         "The Fernlock service refused a route to a site's devices (the notification says why): ask the site's "
         "administrator"},
    };
    for (const auto& r : rows) {
        // The summary is rebuilt from the cause named after the line's last colon-separated part,
        // not from the uid or the route.
        std::string s = tray_notice_summary(r.line);
        EXPECT_EQ(s, r.summary) << r.line;
        // Once the product name and a line end are added, no summary may pass the 127-character
        // tooltip.
        EXPECT_LE(s.size(), TOOLTIP_ROOM) << s;
    }
}

}  // namespace
