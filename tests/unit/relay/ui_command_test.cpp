// The browser session's commands to the relay driver.
#include <atomic>
#include <thread>

#include "core/ioloop.h"
#include "core/ipc.h"
#include "relay/ui_command.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

using pieces = std::vector<std::string>;

// Fixture for the driver's UI commands: each test starts with one default relay loaded, plus the
// account and device name that the status and 'D' answers echo back.
class ui_command : public relay_test {
 protected:
    // Temporary directory used as the driver's status directory, so each test gets its own.
    temp_dir dir;
    void SetUp() override {
        relay_test::SetUp();
        z.status_dir = dir.path;
        z.activation.account = "alice";
        z.activation.device_name = "plant :: press 4";
        // This single default record is what produces web_line below and the one-row table that
        // 'U' answers with.
        load(relay_record_bytes(relay_spec{}));
    }
    // Fills client slot at and bumps clients_changed, so the next table request answers RELOAD
    // instead of the table, as the test below shows.
    void other_client(int at, const char* user, const char* host) {
        z.clients[at] = {true, user, host};
        z.clients_changed++;
    }
};

// Status line of the default relay from SetUp; every status answer here ends with it, after the
// header and one user-and-host line for each other client.
const std::string web_line = "dux1\t0\t0\t\tWeb UI\t\t10.127.128.140:80 --&gt; 192.168.1.17\tIDLE\t0\t0\t0\t0\t0\t0\n";

// Each row sets the state and sends one command. 'C', 'D' and 'U' give real content only when
// live, and the status header's first field is 1 when live and 0 when connected. An empty command
// also gets the status, while 'L' and 'T1' give no answer pieces because they act rather than
// reply.
TEST_F(ui_command, answers_by_letter_and_state) {
    const std::string table = relay_table_separated(&z.relays);
    struct row {
        int state;
        const char* text;
        pieces want;
    } rows[] = {
        {ZEZ_LIVE, "C", {"1"}},
        {ZEZ_CONNECTED, "C", {"0"}},
        {ZEZ_LIVE, "D", {"plant :: press 4"}},
        {ZEZ_UP, "D", {""}},
        {ZEZ_LIVE, "U", {table}},
        {ZEZ_CONNECTED, "U", {""}},
        {ZEZ_LIVE, "S", {"1\t0\talice\tplant :: press 4\n" + web_line}},
        {ZEZ_CONNECTED, "", {"0\t0\talice\tplant :: press 4\n" + web_line}},
        {ZEZ_LIVE, "L", {}},
        {ZEZ_LIVE, "T1", {}},
    };
    for (const row& r : rows) {
        // All rows share one EXPECT, so the trace names the failing command and state.
        SCOPED_TRACE(std::string(r.text) + " in state " + std::to_string(r.state));
        z.state = r.state;
        EXPECT_EQ(zez_ui_command(&z, r.text).answer, r.want);
    }
}

// A client change is reported by exactly one RELOAD, and asking for the status in between also
// takes it up, since the 'U' after '?' gets the table again.
TEST_F(ui_command, table_says_reload_once_after_other_clients_changed) {
    z.state = ZEZ_LIVE;
    other_client(3, "bob", "ws-7");
    EXPECT_EQ(zez_ui_command(&z, "U").answer, pieces{"RELOAD"});
    EXPECT_EQ(zez_ui_command(&z, "U").answer, pieces{relay_table_separated(&z.relays)});
    other_client(5, "carol", "ws-9");
    // With two other clients the header's second field is 2, and each client adds a user and host
    // line in slot order.
    EXPECT_EQ(zez_ui_command(&z, "?").answer,
              pieces{"1\t2\talice\tplant :: press 4\nbob\tws-7\ncarol\tws-9\n" + web_line});
    EXPECT_EQ(zez_ui_command(&z, "U").answer, pieces{relay_table_separated(&z.relays)});
}

// Two relays of key 1 make one group; a relay of key 2 that is down another.
TEST_F(ui_command, relay_table_for_the_browser_by_group) {
    relay_spec udp;
    udp.id = 0x1002;
    udp.protocol = RELAY_UDP;
    udp.ranges = {{500, 510}, {4000, 4000}};
    relay_spec down;
    down.key = 2;
    down.id = 0x1003;
    down.e = 0;
    down.given = "192.168.1.18";
    down.lan = "10.127.128.141";
    down.ranges = {{0, 65535}};
    down.name2 = "Zone panel";
    relay_spec spool;  // a server relay: shown by this computer's name
    spool.tag = 'S';
    spool.key = 3;
    spool.id = 0x1004;
    spool.given = "192.168.1.30";
    spool.ranges = {{9100, 9100}};
    spool.name2 = "Zz spool";
    z.host_name = "bench-pc";
    // Reset so the table is built only from the four records loaded next.
    z.relays = relay_set{};
    load(join({relay_record_bytes(relay_spec{}), relay_record_bytes(udp), relay_record_bytes(down),
               relay_record_bytes(spool)}));
    // This count shows up as the first counter, 2, both in group 1's IDLE entry and in the 'w'
    // update.
    z.relays.lists[RELAY_LIST_DEVICE_TCP].back()->count.opened = 2;
    z.state = ZEZ_LIVE;
    // One Z entry per relay: key;index, direction ('>' for a device, '<' for a server), LAN
    // address or host name, given address, protocol and ports, with 0-65535 shown as '*' and
    // ranges joined by commas. Then one W entry per key: u or d, the name, and either the state
    // with counters or DOWN. "<1f>W0;" closes the list.
    const pieces all = {
        "<1f>Z1;0\t>\t10.127.128.140\t192.168.1.17\ttcp\t80",
        "<1f>Z1;1\t>\t10.127.128.140\t192.168.1.17\tudp\t500-510,4000",
        "<1f>W1;u\t0\t0\tWeb UI\t\t10.127.128.140\t\t\t\tIDLE;2;0;0;0;0;0",
        "<1f>Z2;0\t>\t10.127.128.141\t192.168.1.18\ttcp\t*",
        "<1f>W2;d\t0\t0\tZone panel\t\t10.127.128.141\t\t\t\tDOWN",
        "<1f>Z3;0\t<\tbench-pc\t192.168.1.30\ttcp\t9100",
        "<1f>W3;u\t0\t0\tZz spool\t\tbench-pc\t\t\t\tIDLE;0;0;0;0;0;0",
        "<1f>W0;",
    };
    // The full list goes out only on the wss channel, and the regular answer stays empty.
    EXPECT_TRUE(zez_ui_command(&z, "<1f>W").answer.empty());
    EXPECT_EQ(zez_ui_command(&z, "<1f>W").wss, all);
    // Lowercase 'w' sends only a short state update per group, without the relay entries.
    EXPECT_EQ(zez_ui_command(&z, "w").wss, (pieces{"w1;IDLE;2;0;0;0;0;0", "w2;DOWN"}));
    z.state = ZEZ_CONNECTED;
    // Outside the live state nothing is sent for the browser.
    EXPECT_TRUE(zez_ui_command(&z, "W").wss.empty());
}

// One status line per relay: kind, state, key, display and service type;
// URL; names on the first line of a key; address, ports and where it leads;
// use and counters, or why it is not in use.
TEST_F(ui_command, status_line_of_each_kind_of_relay) {
    z.host_name = "bench-pc";
    // Slot 2 is the owner named in the "held by another client" row.
    z.clients[2] = {true, "bob", "ws-7"};
    // Common starting record: an active device relay of key 1 whose LAN and given addresses match,
    // with a single-host netmask.
    auto base = [] {
        relay_record r;
        r.kind = RELAY_DEVICE;
        r.key = 1;
        r.lan_addr = r.given_addr = ip4("10.127.128.142");
        r.netmask = ip4("255.255.255.255");
        r.state = RELAY_ACTIVE;
        return r;
    };
    struct row {
        const char* what;
        // first marks the first line of a key; the later UDP row leaves the address out and shows
        // only ":5000-5001 (udp)".
        bool first;
        void (*set)(relay_record& r);
        const char* want;
    } rows[] = {
        {"device relay with ranges, URL and traffic", true,
         [](relay_record& r) {
             r.given_addr = ip4("192.168.1.17");
             r.display = 5;
             r.service_type = 16;
             r.state |= RELAY_USBIP;
             r.client_mask = 1;
             r.ranges = {{80, 80}, {8000, 8010}};
             r.name1 = "web";
             r.name2 = "Web UI";
             r.name3 = "Panel";
             r.url_scheme = "http";
             r.url_rest = "index.html";
             r.open_channels = 2;
             r.second_count = 1;
             // Counters are printed with thousands separators, so 1234567 becomes 1,234,567, and
             // open_channels 2 with second_count 1 gives UP:2(1).
             r.count = {3, 1, 1234, 5678, 1234567, 0};
         },
         "dus1\t5\t18\thttp/10.127.128.142//index.html\tWeb UI\tPanel\t10.127.128.142:80,8000-8010 --&gt; "
         "192.168.1.17\tUP:2(1)\t3\t1\t1,234\t5,678\t1,234,567\t0\n"},
        {"URL on a port other than the scheme's", true,
         [](relay_record& r) {
             r.url_scheme = "https";
             // The URL is built as scheme/address/port/rest, and the port field stays empty unless
             // set, so 8443 appears here but not in the first row.
             r.url_port = 8443;
             r.name1 = "ui";
             r.open_channels = 4;
         },
         "dux1\t0\t0\thttps/10.127.128.142/8443/\tui\t\t10.127.128.142\tUP:4\t0\t0\t0\t0\t0\t0\n"},
        {"later UDP relay of a key", false,
         [](relay_record& r) {
             r.protocol = RELAY_UDP;
             r.ranges = {{5000, 5001}};
             r.client_mask = 1;
         },
         "dux1\t0\t0\t\t\t\t:5000-5001 (udp)\tIDLE\t0\t0\t0\t0\t0\t0\n"},
        {"subnet relay, down", true,
         [](relay_record& r) {
             r.key = 3;
             r.lan_addr = r.given_addr = ip4("10.127.128.144");
             // A subnet relay shows address/prefix before its ports, here /28:22, and a down
             // relay's line ends at DOWN, with no counters.
             r.prefix = 28;
             r.state = RELAY_SUBNET;
             r.ranges = {{22, 22}};
             r.name2 = "PLC net";
         },
         "ddx3\t0\t0\t\tPLC net\t\t10.127.128.144/28:22\tDOWN\n"},
        {"server relay", true,
         [](relay_record& r) {
             // A server relay shows this computer's name and port, with a reversed, HTML-escaped
             // arrow to its given address.
             r.kind = RELAY_SERVER;
             r.key = 4;
             r.given_addr = ip4("192.168.1.51");
             r.lan_addr = ip4("10.127.128.151");
             r.ranges = {{9100, 9100}};
             r.name2 = "Printer";
         },
         "sux4\t0\t0\t\tPrinter\t\tbench-pc:9100 &lt;-- 192.168.1.51\tIDLE\t0\t0\t0\t0\t0\t0\n"},
        {"held by another client", true,
         [](relay_record& r) {
             // The expected text splits "\x01" from "Exclusive" because a hex escape would
             // otherwise take the following E as another hex digit; owner 2 names the client in
             // slot 2.
             r.key = 5;
             r.state = RELAY_BUSY;
             r.owner = 2;
             r.name2 = "Cam";
         },
         "dBx5\t0\t0\t\tCam\t\x01" "Exclusive use by bob at ws-7\t10.127.128.142\tBUSY\n"},
        {"busy without an owner", true,
         [](relay_record& r) {
             r.key = 6;
             // A busy relay without an owner is shown as FREE, with no message.
             r.state = RELAY_BUSY;
         },
         "dbx6\t0\t0\t\t\t\t10.127.128.142\tFREE\n"},
    };
    // Each row starts from a fresh copy of base(), so changes never carry over between rows.
    for (const row& w : rows) {
        relay_record r = base();
        w.set(r);
        EXPECT_EQ(relay_status_line(&z, &r, w.first), w.want) << w.what;
    }
    // Without a known name, a server relay shows the PC's address.
    z.host_name.clear();
    relay_record r = base();
    rows[4].set(r);
    EXPECT_NE(relay_status_line(&z, &r, false).find("\t10.127.128.130:9100\t"), std::string::npos);
}

// A 4000-byte user name pushes the status answer past ZEZ_UI_PIECE. It is cut at exactly that byte
// count into two pieces, not at a line end.
TEST_F(ui_command, long_answers_come_in_pieces) {
    z.state = ZEZ_LIVE;
    std::string user(4000, 'u');
    other_client(0, user.c_str(), "h");
    std::string whole = "1\t1\talice\tplant :: press 4\n" + user + "\th\n" + web_line;
    EXPECT_EQ(zez_ui_command(&z, "S").answer, (pieces{whole.substr(0, ZEZ_UI_PIECE), whole.substr(ZEZ_UI_PIECE)}));
}

// The 'U' table comes in pieces of at most 3846 bytes, each ending between
// two relays' entries.
TEST_F(ui_command, the_separated_table_comes_in_pieces_between_entries) {
    bytes records;
    for (uint16_t key = 2; key < 300; key++) {
        relay_spec r;
        r.key = key;
        r.id = 0x1000u + key;
        // An e of 0 marks a relay down, as in the earlier down spec, so every third key is down;
        // the 298 records make the table longer than one piece.
        r.e = key % 3 ? 0x01 : 0x00;  // some down
        bytes one = relay_record_bytes(r);
        records.insert(records.end(), one.begin(), one.end());
    }
    load(records);
    z.state = ZEZ_LIVE;
    const std::string whole = relay_table_separated(&z.relays);
    // A table that fit in one piece would make this test pass without checking the split.
    ASSERT_GT(whole.size(), ZEZ_UI_TABLE_PIECE);
    std::vector<std::string> got = zez_ui_command(&z, "U").answer;
    ASSERT_GT(got.size(), 1u);
    std::string joined;
    for (const std::string& p : got) {
        EXPECT_LE(p.size(), ZEZ_UI_TABLE_PIECE);
        // Every piece must start at an entry, whose first field is its IDLE or DOWN state.
        EXPECT_TRUE(p.rfind("IDLE;", 0) == 0 || p.rfind("DOWN;", 0) == 0) << p.substr(0, 20);
        joined += p;
    }
    // The joined pieces must rebuild the table byte for byte, so nothing is lost or repeated at
    // the cuts.
    EXPECT_EQ(joined, whole);
}

TEST_F(ui_command, probes_start_only_while_live) {
    // The relay set's version is set to PROBE_MIN_VERSION, so only the state differs between the
    // two 'L' commands.
    z.relays.version = PROBE_MIN_VERSION;
    z.state = ZEZ_CONNECTED;
    zez_ui_command(&z, "L");
    // While only connected, 'L' sends no probe frame.
    EXPECT_TRUE(take(ZEZ_T_PROBE).empty());
    z.state = ZEZ_LIVE;
    zez_ui_command(&z, "L");
    auto sent = take(ZEZ_T_PROBE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].f.op, PROBE_ECHO);

    // With the transmit side on a tunnel that is its own link, 'T1' and 'T0' set the probe
    // multiplier to 1 and 0.
    z.tx.on_tunnel = true;
    z.tx.tunnel = z.tx.link;
    zez_ui_command(&z, "T1");
    EXPECT_EQ(z.probe.multiplier, 1u);
    zez_ui_command(&z, "T0");
    EXPECT_EQ(z.probe.multiplier, 0u);
}

// The WSS thread's side: a command posted to the driver's endpoint is
// answered to the sender while the driver's loop waits.
TEST_F(ui_command, answers_reach_the_sender_through_the_endpoints) {
    z.state = ZEZ_LIVE;
    std::atomic<bool> ready{false}, done{false};
    // Driver thread: takes the driver's IPC id, opens its endpoint, attaches the session and keeps
    // polling so the request can be answered; it detaches and closes only after done is set.
    std::thread driver([&] {
        ipc_set_own_id(IPC_ID_ZEZ);
        ASSERT_GE(ipc_open(), 0);
        zez_ui_attach(&z);
        ready = true;
        while (!done) {
            uint32_t signals = 0;
            ios_poll(50000, &signals);
        }
        zez_ui_attach(nullptr);
        ipc_close();
    });
    ipc_set_own_id(IPC_ID_WSS);
    ASSERT_GE(ipc_open(), 0);
    while (!ready) std::this_thread::yield();
    // Acting as the WSS thread, send 'C'; the driver is live, so the answer is "1".
    ASSERT_EQ(ipc_send(IPC_ID_ZEZ, ZEZ_UI_REQUEST, "C", 1), 1);
    char buf[16] = {};
    int n = ipc_recv(ZEZ_UI_ANSWER, buf, sizeof buf, 10000);
    // done is set only after the answer arrives, and the thread is joined before the asserts,
    // since an assert failing first would leave a joinable std::thread whose destructor ends the
    // program.
    done = true;
    driver.join();
    ipc_close();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(buf[0], '1');
}

}  // namespace
