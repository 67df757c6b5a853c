// Relay-list records: fields, bounds, 'C'/'U'/'V'/'T', range look-up, texts.
#include "tests/unit/relay/relay_fixture.h"

namespace {

// Adds nothing to relay_test, so load(), frame_in() and take() below all act on the fixture's z
// and frames.
class relay_list : public relay_test {};

TEST_F(relay_list, device_record_fields) {
    relay_spec s;
    // The record's e byte of 0x03 is expected to come back as RELAY_ACTIVE | RELAY_VERBOSE in the
    // record's state, checked further down.
    s.e = 0x03;
    bytes rec = relay_record_bytes(s);
    // Checking the builder's size first keeps the field checks honest: a record of another size
    // would be a different layout from the one the checks assume.
    EXPECT_EQ(rec.size(), 62u);  // the example record of the site's list
    // The version record comes first, so version 4 and capability 0x77 land on the relay set
    // rather than on the relay record.
    load(join({version_record(4, 0x77), rec}));
    EXPECT_EQ(z.relays.version, 4);
    EXPECT_EQ(z.relays.capability, 0x77u);
    ASSERT_EQ(z.relays.lists[RELAY_LIST_DEVICE_TCP].size(), 1u);
    const relay_record& r = *z.relays.lists[RELAY_LIST_DEVICE_TCP][0];
    EXPECT_EQ(r.key, 1);
    EXPECT_EQ(r.relay_id, 0x1001u);
    EXPECT_EQ(r.conn_limit, 16);
    EXPECT_EQ(r.given_addr, ip4("192.168.1.17"));
    EXPECT_EQ(r.lan_addr, ip4("10.127.128.140"));
    EXPECT_EQ(r.state, uint32_t(RELAY_ACTIVE | RELAY_VERBOSE));
    EXPECT_EQ(r.name1, "web");
    EXPECT_EQ(r.name2, "Web UI");
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].low, 80);
}

TEST_F(relay_list, subnet_relay_masks_addresses_and_covers_the_subnet) {
    relay_spec s;
    s.given = "192.168.1.17";
    s.lan = nullptr;
    s.prefix = 24;
    load(relay_record_bytes(s));
    const relay_record& r = *z.relays.lists[RELAY_LIST_DEVICE_TCP][0];
    EXPECT_EQ(r.lan_addr, ip4("192.168.1.0"));
    EXPECT_EQ(r.broadcast, ip4("192.168.1.255"));
    EXPECT_TRUE(r.state & RELAY_SUBNET);
    ASSERT_EQ(z.relays.tcp_ranges.size(), 1u);
    EXPECT_EQ(z.relays.tcp_ranges[0].first, 0xc0a80100u);
    EXPECT_EQ(z.relays.tcp_ranges[0].last, 0xc0a801ffu);
}

// Records whose fields do not fit their own length are dropped whole; the
// records behind them are still read.
TEST_F(relay_list, records_are_bounded_by_their_length) {
    relay_spec many;
    // With 255 ranges the record is far longer than 40 bytes, so a 40-byte cut ends in the middle
    // of its fields.
    many.ranges.assign(255, {1, 2});
    bytes big = relay_record_bytes(many);
    bytes cut(big.begin(), big.begin() + 40);
    // Rewriting the LE16 length to 40 makes the cut record agree with its own length while its
    // fields still run past it, so the whole record has to be dropped.
    cut[0] = 40;
    cut[1] = 0;
    relay_spec bad_item;
    bad_item.e = 0x21;
    bad_item.items = {0};  // USB/IP sub-record of length 0
    relay_spec good;
    good.key = 9;
    // Only the relay with key 9 may survive; it comes after three bad or unrelated records, so
    // parsing must resume after each of them.
    load(join({cut, relay_record_bytes(bad_item), raw_record('C', {0, 9, 0, 200}), relay_record_bytes(good)}));
    ASSERT_EQ(z.relays.lists[RELAY_LIST_DEVICE_TCP].size(), 1u);
    EXPECT_EQ(z.relays.lists[RELAY_LIST_DEVICE_TCP][0]->key, 9);
}

TEST_F(relay_list, parse_stops_at_zero_or_overlong_length) {
    // A length of 0 ends the walk, so the valid record behind it is never read.
    bytes zero = {0, 0, 'D'};
    load(join({zero, relay_record_bytes(relay_spec{})}));
    EXPECT_TRUE(z.relays.lists[RELAY_LIST_DEVICE_TCP].empty());
    bytes r = relay_record_bytes(relay_spec{});
    // One more in the low length byte makes the record claim a byte past the end of the buffer;
    // the parser stops rather than read beyond it.
    r[0] = uint8_t(r[0] + 1);
    load(r);
    EXPECT_TRUE(z.relays.lists[RELAY_LIST_DEVICE_TCP].empty());
}

TEST_F(relay_list, lists_by_kind_and_protocol_and_refused_values) {
    relay_spec udp;
    udp.protocol = 1;
    relay_spec server;
    server.tag = 'S';
    relay_spec bad_proto;
    // Protocol 2 and sub 4 are both refused. Because both records carry tag 'D', the empty
    // DEVICE_TCP list shows neither landed anywhere. Protocol 1 goes to DEVICE_UDP, and tag 'S'
    // goes to SERVER_TCP with RELAY_IS_SERVER set.
    bad_proto.protocol = 2;
    relay_spec bad_sub;
    bad_sub.sub = 4;
    load(join({relay_record_bytes(udp), relay_record_bytes(server), relay_record_bytes(bad_proto),
               relay_record_bytes(bad_sub)}));
    EXPECT_EQ(z.relays.lists[RELAY_LIST_DEVICE_UDP].size(), 1u);
    EXPECT_EQ(z.relays.lists[RELAY_LIST_SERVER_TCP].size(), 1u);
    EXPECT_TRUE(z.relays.lists[RELAY_LIST_SERVER_TCP][0]->state & RELAY_IS_SERVER);
    EXPECT_TRUE(z.relays.lists[RELAY_LIST_DEVICE_TCP].empty());
}

TEST_F(relay_list, name_token_and_url_records) {
    relay_spec a, b;
    b.key = 2;
    b.id = 0x1002;
    // With no ranges on b, the 'U' record for key 2 supplies the port, 0x901f, read little-endian
    // from 0x1f, 0x90.
    b.ranges = {};
    // Each record body starts with a byte of 0 and then an LE16 key. The 'C' record gives key 1
    // the name "abc". 'T' sets the token from an LE32. The second 'U' names key 7, which no loaded
    // relay has.
    load(join({relay_record_bytes(a), relay_record_bytes(b), raw_record('C', {0, 1, 0, 3, 'a', 'b', 'c'}),
               raw_record('T', {0, 0x78, 0x56, 0x34, 0x12}),
               raw_record('U', {0, 2, 0, 0x1f, 0x90, 4, 'h', 't', 't', 'p', 1, '/'}),
               raw_record('U', {0, 7, 0, 80, 0, 4, 'h', 't', 't', 'p', 0})}));
    relay_record* ra = relay_by_id(&z.relays, RELAY_LIST_DEVICE_TCP, 0x1001);
    EXPECT_EQ(z.relays.token, 0x12345678u);
    auto& l = z.relays.lists[RELAY_LIST_DEVICE_TCP];
    EXPECT_EQ(l[1]->name3, "abc");  // key 1 (older, so second)
    EXPECT_EQ(l[0]->url_scheme, "http");  // key 2 without ranges takes port 0x901f
    EXPECT_EQ(l[0]->url_rest, "/");
    EXPECT_EQ(l[0]->url_port, 0x901f);
    // Key 1 has a range of its own and no 'U' record names it, so its URL fields stay empty.
    EXPECT_TRUE(ra->url_scheme.empty());
}

// A device FTP relay becomes the pair of the newest server relay when that
// one is an FTP relay too, and only when it comes after it.
TEST_F(relay_list, a_server_ftp_relay_pairs_with_the_device_ftp_relay_after_it) {
    auto ftp_relay = [](char tag, uint32_t id, bool ftp) {
        relay_spec s;
        s.tag = tag;
        s.id = id;
        s.flags = ftp ? RELAY_WF_FTP : 0;
        return relay_record_bytes(s);
    };
    const struct {
        const char* what;
        bytes records;
        uint32_t paired_server;  // 0: none
    } rows[] = {
        {"server, then device", join({ftp_relay('S', 0x21, true), ftp_relay('D', 0x11, true)}), 0x21},
        {"newest server", join({ftp_relay('S', 0x21, true), ftp_relay('S', 0x22, true), ftp_relay('D', 0x11, true)}),
         0x22},
        {"device first", join({ftp_relay('D', 0x11, true), ftp_relay('S', 0x21, true)}), 0},
        {"server without the flag", join({ftp_relay('S', 0x21, false), ftp_relay('D', 0x11, true)}), 0},
        {"newest server without the flag",
         join({ftp_relay('S', 0x21, true), ftp_relay('S', 0x22, false), ftp_relay('D', 0x11, true)}), 0},
        {"device without the flag", join({ftp_relay('S', 0x21, true), ftp_relay('D', 0x11, false)}), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The set is reset for each row, so that relays and FTP links from one row cannot leak
        // into the next.
        z.relays = relay_set{};
        load(row.records);
        relay_record* device = relay_by_id(&z.relays, RELAY_LIST_DEVICE_TCP, 0x11);
        ASSERT_TRUE(device);
        uint32_t paired = 0;
        // Every server except the paired one must keep a null ftp_link. A row that links the wrong
        // server therefore fails even when paired happens to match.
        for (const auto& server : z.relays.lists[RELAY_LIST_SERVER_TCP]) {
            if (server->ftp_link == device) paired = server->relay_id;
            else EXPECT_EQ(server->ftp_link, nullptr);
        }
        EXPECT_EQ(paired, row.paired_server);
    }
}

TEST_F(relay_list, find_target_prefers_narrow_ranges_and_only_active_relays) {
    relay_spec wide;
    wide.id = 1;
    wide.lan = "10.127.128.144";
    wide.prefix = 28;
    wide.ranges = {{22, 22}, {8000, 8010}};
    relay_spec narrow;
    narrow.id = 2;
    narrow.lan = "10.127.128.150";
    narrow.e = 0;  // inactive
    load(join({relay_record_bytes(wide), relay_record_bytes(narrow)}));
    struct {
        const char* addr;
        uint16_t port;
        uint32_t id;  // 0: none
    } cases[] = {
        {"10.127.128.145", 22, 1}, {"10.127.128.159", 8005, 1}, {"10.127.128.145", 23, 0},
        {"10.127.128.160", 22, 0}, {"10.127.128.150", 80, 0},  // the inactive one ends the walk
    };
    for (const auto& c : cases) {
        // Port 23 falls outside both of wide's ranges, so the matching address alone is not
        // enough.
        relay_record* r = relay_find_target(&z.relays, false, ip4(c.addr), c.port);
        EXPECT_EQ(r ? r->relay_id : 0, c.id) << c.addr << ":" << c.port;
    }
}

TEST_F(relay_list, texts_sum_counters_and_name_states) {
    relay_spec a, b;
    b.key = 2;
    b.id = 0x1002;
    b.e = 0x04;  // owned, inactive
    b.owner_or_prefix = 3;
    load(join({relay_record_bytes(a), relay_record_bytes(b)}));
    relay_record* ra = relay_by_id(&z.relays, RELAY_LIST_DEVICE_TCP, 0x1001);
    // Only ra's counters are set, so the totals in both texts equal its values: 2 open channels, 5
    // opened, and 1234567 bytes written with comma grouping.
    ra->open_channels = 2;
    ra->count.opened = 5;
    ra->count.bytes_received = 1234567;
    EXPECT_EQ(relay_status_notice(&z.relays), "t;1;2;5;0;0;0;0;1,234,567");
    // The relay with key 1 shows as UP; b, being owned by 3 and inactive, shows as BUSY with its
    // other fields left empty.
    EXPECT_EQ(relay_table_separated(&z.relays), "UP:2;5;0;0;0;0;1,234,567;BUSY;;;;;;;");
}

}  // namespace

namespace {

// The device_page hook is given page_seen itself, so each call it gets is collected in this global
// and cleared per case.
std::vector<std::pair<int, uint32_t>> g_pages;
void page_seen(zez_state*, int port, uint32_t lan) { g_pages.emplace_back(port, lan); }

// The device's own web page (key 0, relay 0x18000, one range of port 80 or
// 443) is told to the browser as its list frame arrives; nothing else is.
TEST_F(relay_list, the_devices_web_page_is_told_to_the_browser) {
    const struct {
        uint16_t key;
        uint32_t id;
        char tag;
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        int port;  // 0: not told
    } cases[] = {
        {0, 0x18000, 'D', {{80, 80}}, 80},
        {0, 0x18000, 'D', {{443, 443}}, 443},
        {0, 0x18000, 'D', {{8080, 8080}}, 0},
        {0, 0x18000, 'D', {{80, 80}, {443, 443}}, 0},
        {1, 0x18000, 'D', {{80, 80}}, 0},
        {0, 0x18001, 'D', {{80, 80}}, 0},
        {0, 0x18000, 'S', {{80, 80}}, 0},
    };
    z.hooks.device_page = page_seen;
    for (const auto& c : cases) {
        g_pages.clear();
        relay_spec s;
        s.key = c.key;
        s.id = c.id;
        s.tag = c.tag;
        s.ranges = c.ranges;
        s.lan = "10.127.128.150";
        // The records arrive as a type-8 frame, so the hook fires while that frame is handled and
        // not later.
        frame_in(8, 0, 1, join({version_record(4), relay_record_bytes(s)}));
        if (c.port) {
            ASSERT_EQ(g_pages.size(), 1u) << c.ranges[0].first;
            EXPECT_EQ(g_pages[0], std::make_pair(c.port, ip4("10.127.128.150")));
        } else {
            EXPECT_TRUE(g_pages.empty()) << c.key << " " << c.id << " " << c.tag;
        }
        // The page is reported through the hook alone. In every case, z.relays.pages stays empty.
        EXPECT_TRUE(z.relays.pages.empty());
    }
}

}  // namespace
