// The driver loop: its tick, its endings and its shutdown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/conf.h"
#include "core/host.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "core/signal_word.h"
#include "platform/wait.h"
#include "relay/driver.h"
#include "relay/datapath.h"
#include "relay/driver_thread.h"
#include "relay/link_adapter.h"
#include "serverlink/activation.h"
#include "serverlink/conn.h"
#include "serverlink/zid.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }
int link_connects = 0, link_ticks = 0, link_closes = 0;
const zez_link_ops fake_link = {
    [](zez_state*) { return link_connects++, 0; },
    [](zez_state*, int) { return link_ticks++, 0; },
    [](zez_state*) { link_closes++; },
};

class driver : public relay_test {
 protected:
    temp_dir dir;
    void SetUp() override {
        relay_test::SetUp();
        fake_now = 1000000;
        link_connects = link_ticks = link_closes = 0;
        z.clock_ms = fake_clock;
        z.status_dir = dir.path;
        z.icmp_enabled = false;
        z.relays.vlan_mask = ip4("255.255.255.224");
        conf_init(nullptr);  // the items' defaults
        ASSERT_EQ(zez_driver_begin(&z, &fake_link, PLAT_INVALID_HANDLE), 0);
        EXPECT_EQ(link_connects, 1);
    }
    void TearDown() override {
        conf_release();
        relay_test::TearDown();
    }
};

// A record that is always readable: every pass brings one frame and one
// second, as a busy site does.
struct busy_site {
    ios_sock ios{};
    zez_state* z;
    int fds[2];
};

TEST_F(driver, tick_runs_from_the_last_tick_however_busy) {
    busy_site site;
    site.z = &z;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, site.fds), 0);
    ASSERT_EQ(write(site.fds[1], "x", 1), 1);
    ios_init(&site.ios, [](ios_sock* rec, int) {
        auto* s = reinterpret_cast<busy_site*>(rec);
        fake_now += 1000;
        zez_frame f;
        f.type = ZEZ_T_PROBE;
        zez_dispatch(s->z, f, nullptr);
        return 0;
    }, nullptr, nullptr);
    ios_register(&site.ios, site.fds[0], IOS_READER);
    for (int i = 0; i < 12; i++) ASSERT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_GO_ON);
    EXPECT_EQ(z.seconds, 10u);
    EXPECT_EQ(link_ticks, 2);
    ios_unregister(&site.ios);
    close(site.fds[1]);
    zez_driver_end(&z, &fake_link);
}

// How a pass ends the loop, and the line it leaves.
TEST_F(driver, the_loops_endings_are_logged) {
    struct ending_site {
        ios_sock ios{};
        zez_state* z;
    };
    enum { BEFORE, SIGNAL, DURING };
    const struct {
        int how;
        const char* line;
    } cases[] = {
        {BEFORE, "TERMINATE 0 (4)"},
        {SIGNAL, "SIGTERM 0"},
        {DURING, "TERMINATE 2 (3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture log;
        z.terminate_reason = 0;
        z.next_tick_ms = fake_now + ZEZ_TICK_MS;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ending_site site;
        site.z = &z;
        ios_init(&site.ios, [](ios_sock* rec, int) {
            reinterpret_cast<ending_site*>(rec)->z->terminate_reason = 3;  // the site's stop frame, say
            return 0;
        }, nullptr, nullptr);
        ios_register(&site.ios, fds[0], IOS_READER);
        if (c.how == BEFORE) z.terminate_reason = 4;
        if (c.how == SIGNAL) ios_signal_set(15);
        if (c.how == DURING) {
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        }
        EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_STOP);
        EXPECT_TRUE(log.has(c.line));
        ios_signal_reset();
        ios_unregister(&site.ios);
        close(fds[1]);
    }
    zez_driver_end(&z, &fake_link);
}

// The descriptors of the process's event waits (the loops' pollers).
std::vector<int> poller_fds() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strstr(target, "eventpoll"))
            fds.push_back(atoi(e->d_name));
    }
    if (d) closedir(d);
    return fds;
}

// A wait that fails ends the loop with its error; it is never taken for a
// quiet pass.
TEST_F(driver, a_failed_wait_ends_the_loop) {
    log_capture log;
    z.next_tick_ms = fake_now;  // passes that do not wait
    ASSERT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_GO_ON);  // the thread's poller exists now
    z.next_tick_ms = fake_now;
    std::vector<std::pair<int, int>> saved;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    for (int fd : poller_fds()) {
        saved.push_back({fd, dup(fd)});
        dup2(null_fd, fd);  // no longer a poller: the wait fails
    }
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_STOP);
    EXPECT_TRUE(log.has("Select: err="));
    for (auto [fd, copy] : saved) {
        dup2(copy, fd);
        close(copy);
    }
    close(null_fd);
    zez_driver_end(&z, &fake_link);
}

// The PC's address in the virtual LAN, as the configuration holds it.
TEST_F(driver, the_local_address_is_configuration_item_two) {
    struct {
        const char* item;
        bytes payload;  // empty: nothing sent
    } cases[] = {
        {"10.1.2.3", {8, 1, 0, 0, 10, 1, 2, 3}},
        {nullptr, {8, 1, 0, 0, 10, 127, 128, 130}},  // the item's default
        {"fe80::1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item ? c.item : "default");
        conf_set(CONF_HOSTIP, c.item);
        EXPECT_EQ(zez_send_local_address(&z), 0);
        auto f = take(ZEZ_T_LOCAL_ADDRESS);
        if (c.payload.empty()) {
            EXPECT_TRUE(f.empty()) << conf_get(CONF_HOSTIP);
            continue;
        }
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].f.op, 1);
        EXPECT_EQ(f[0].payload, c.payload);
    }
    zez_driver_end(&z, &fake_link);
}

TEST_F(driver, sixty_seconds_of_silence_end_it) {
    z.state = ZEZ_CONNECTED;
    int ticks = 0;
    while (zez_driver_tick(&z, &fake_link) == ZEZ_GO_ON) ticks++;
    EXPECT_EQ(ticks, 12);
    EXPECT_EQ(z.lost_reason, 3);
    zez_driver_end(&z, &fake_link);
    EXPECT_EQ(reports, (std::vector<int>{7}));
    EXPECT_EQ(events.back().first, 7);
    EXPECT_EQ(link_closes, 1);
}

// Once the tunnel carries the frames, keep-alives on the driver's server
// connection (every 4th tick) show that it lives: unanswered they end the
// driver at the twelfth tick (60 s), after the event loop's tick and with no
// status notice at that tick, though the tunnel still brings the site's
// frames; one that cannot be sent ends it at the next tick.
struct keep_alive_row {
    const char* name;
    int fail_at;  // the tick whose keep-alive cannot be sent; 0: none
    int ticks;    // the tick that ends the driver
    int lost;
    size_t keep_alives;
    int loop_ticks;
    const char* line;
};

class keep_alives : public driver, public ::testing::WithParamInterface<keep_alive_row> {};

TEST_P(keep_alives, on_the_tunnel_end_it_unanswered_or_unsent) {
    const keep_alive_row& row = GetParam();
    static int notices = 0;
    notices = 0;
    z.hooks.status_notice = [](zez_state*, const char*) { notices++; };
    z.state = ZEZ_LIVE;
    z.tx.on_tunnel = true;
    z.tx.tunnel = z.tx.link;
    static int loop_ticks = 0;
    loop_ticks = 0;
    ios_sock ticked{};
    ticked.flags = IOS_MAILBOX_REC;
    ios_init(&ticked, nullptr, nullptr, [](ios_sock*) { loop_ticks++; });
    ios_register(&ticked, PLAT_INVALID_SOCKET, IOS_MAILBOX);
    int ticks = 0, r;
    do {
        z.last_frame = z.seconds;  // the tunnel's frames
        z.last_notice.clear();     // every tick's notice differs
        if (ticks + 1 == row.fail_at) fail_sends = 1;
        r = zez_driver_tick(&z, &fake_link);
        ticks++;
    } while (r == ZEZ_GO_ON && ticks < 20);
    ios_unregister(&ticked);
    EXPECT_EQ(ticks, row.ticks);
    EXPECT_EQ(loop_ticks, row.loop_ticks);
    EXPECT_EQ(z.seconds, 5u * unsigned(row.ticks));
    EXPECT_EQ(z.lost_reason, row.lost);
    EXPECT_EQ(notices, row.ticks - 1);
    EXPECT_EQ(take(ZEZ_T_TUNNEL).size(), row.keep_alives);
    log_capture log;
    z.state = ZEZ_CONNECTED;  // nothing of the LAN to take back here
    zez_driver_end(&z, &fake_link);
    EXPECT_TRUE(log.has(row.line));
}

INSTANTIATE_TEST_SUITE_P(
    rows, keep_alives,
    ::testing::Values(
        keep_alive_row{"unanswered", 0, TUNNEL_KEEPALIVE_LOST, ZEZ_LOST_TUNNEL, 2, TUNNEL_KEEPALIVE_LOST,
                       "Connection to remote device lost: Data tunnel lost"},
        keep_alive_row{"unsent", 4, 5, ZEZ_LOST_SERVER_LINK, 0, 4,
                       "Connection to remote device lost: Secondary channel lost"}),
    [](const ::testing::TestParamInfo<keep_alive_row>& info) { return std::string(info.param.name); });

// A refused relay session ends the driver at once, as a refused relay list
// does, instead of waiting out the silence.
TEST_F(driver, refused_session_ends_it_with_its_reason) {
    z.state = ZEZ_CONNECTED;
    zez_session_answer(&z, 4);
    EXPECT_EQ(reports, (std::vector<int>{3}));
    EXPECT_EQ(z.terminate_reason, ZEZ_END_RELAY_LIST);
    log_capture log;
    EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_STOP);
    EXPECT_TRUE(log.has("TERMINATE 0 (1)"));
    zez_driver_end(&z, &fake_link);
    EXPECT_EQ(reports.size(), 1u);
}

// The site ends the activation before the relays are live: the browser
// session hears of it once, not again when the driver ends.
TEST_F(driver, an_activation_is_reported_once) {
    struct {
        uint8_t type, op;
        int code;
    } cases[] = {{ZEZ_T_RELAY_LIST, 5, 7}, {ZEZ_T_SITE_NOTICE, 3, 9}};
    for (auto c : cases) {
        SCOPED_TRACE(int(c.type));
        reports.clear();
        z.report_owed = true;
        z.terminate_reason = 0;
        z.state = ZEZ_CONNECTED;
        frame_in(c.type, c.op, 0);
        EXPECT_EQ(z.report_owed, false);
        EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_STOP);
        EXPECT_EQ(reports, (std::vector<int>{c.code}));
    }
    zez_driver_end(&z, &fake_link);
    EXPECT_EQ(reports, (std::vector<int>{9}));
}

// The refusal's texts go with its report.
TEST_F(driver, refused_session_reports_its_texts) {
    std::vector<std::string> texts;
    static std::vector<std::string>* seen = &texts;
    z.hooks.report = [](zez_state*, int code, const char* t1, const char* t2) {
        seen->push_back(std::to_string(code) + " " + t1 + "|" + t2);
    };
    z.state = ZEZ_CONNECTED;
    const bytes answer = {0, 0, 0, 0, 4, 'b', 'u', 's', 'y', 3, 'a', 'n', 'n'};
    zez_session_answer(&z, 2, answer.data(), answer.size());
    EXPECT_EQ(texts, (std::vector<std::string>{"3 busy|ann"}));
    zez_driver_end(&z, &fake_link);
    EXPECT_EQ(texts.size(), 1u);
}

// A datagram that cannot be sent to the site ends the driver's loop.
TEST_F(driver, a_failed_datagram_send_ends_the_loop) {
    relay_spec udp;
    udp.protocol = RELAY_UDP;
    udp.ranges = {{5000, 5000}};
    load(join({version_record(4), relay_record_bytes(udp)}));
    z.state = ZEZ_LIVE;
    glue.dgram_src = {AF_INET, htons(40000), ip4("10.127.128.130")};
    glue.dgram_dst = {AF_INET, htons(5000), ip4("10.127.128.140")};
    glue.datagrams = {bytes(10, 1)};
    plat_event_set(z.udp_event);
    EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_GO_ON);
    EXPECT_EQ(take(ZEZ_T_UDP).size(), 1u);
    glue.datagrams = {bytes(10, 2)};
    fail_sends = 1;
    plat_event_set(z.udp_event);
    EXPECT_EQ(zez_driver_pass(&z, &fake_link), ZEZ_STOP);
    z.state = ZEZ_CONNECTED;  // nothing of the LAN to take back here
    zez_driver_end(&z, &fake_link);
}

TEST_F(driver, list_complete_goes_live_and_end_takes_everything_back) {
    std::vector<std::string> calls;
    host_vlan_hooks saved = core_hooks.vlan;
    static std::vector<std::string>* log = &calls;
    core_hooks.vlan = {};
    core_hooks.vlan.route_add = [](uint32_t, uint32_t) { return log->push_back("route+"), 0; };
    core_hooks.vlan.route_delete = [](uint32_t, uint32_t) { return log->push_back("route-"), 0; };
    z.hooks.attach.ctx = &calls;
    static std::vector<sent_frame>* sent = &frames;
    z.hooks.attach.list_complete = [](void* ctx, const std::vector<relay_item>& items) {
        // Before the data tunnel's setup (here: the latency probe that stands for it).
        static_cast<std::vector<std::string>*>(ctx)->push_back("attach " + items.at(0).name + " after " +
                                                               std::to_string(sent->size()) + " frame");
    };
    z.hooks.attach.driver_end = [](void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back("detach"); };
    z.state = ZEZ_CONNECTED;
    load(join({version_record(4), relay_record_bytes(relay_spec{})}));
    frame_in(ZEZ_T_RELAY_LIST, 0, 0);  // no hook installed: nothing happens
    z.relays.items.push_back(relay_item{RELAY_ITEM_USBIP, ip4("192.168.1.5"), htons(3240), "cam", "1-1", {}, 0});
    ios_set_blocked_classes(ZEZ_CHANNEL_CLASSES);  // the link was backlogged, the site said "block all"
    zez_list_complete(&z);
    EXPECT_EQ(ios_blocked_classes(), ZEZ_SITE_BLOCK_CLASS);
    ios_set_blocked_classes(0);
    EXPECT_EQ(z.state, ZEZ_LIVE);
    EXPECT_EQ(reports, (std::vector<int>{0}));
    auto f = take();
    // The local address, then (no tunnel token) a latency probe.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_LOCAL_ADDRESS);
    EXPECT_EQ(f[0].payload, (bytes{8, 1, 0, 0, 10, 127, 128, 130}));
    EXPECT_EQ(f[1].f.type, ZEZ_T_PROBE);
    EXPECT_EQ(f[1].f.op, PROBE_START);
    EXPECT_NE(z.listener, PLAT_INVALID_SOCKET);
    zez_driver_end(&z, &fake_link);
    // The attach items reach the host once the list is live; the end takes them back before the routes go.
    EXPECT_EQ(calls, (std::vector<std::string>{"route+", "attach cam after 1 frame", "detach", "route-"}));
    EXPECT_EQ(z.listener, PLAT_INVALID_SOCKET);
    EXPECT_EQ(reports.size(), 1u);
    core_hooks.vlan = saved;
}

}  // namespace

namespace {

// The driver's thread lets go of the browser-access proxy state it may have
// of its creator as it starts, through the hook the program fills, before
// its own records and connection.
TEST(driver_thread, releases_the_proxy_state_as_it_starts) {
    static std::atomic<int> released{0};
    static std::atomic<bool> on_other_thread{false}, loop_empty{false};
    static const std::thread::id test_thread = std::this_thread::get_id();
    released = 0;
    temp_dir dir;
    path_set_status_dir(dir.path.c_str(), ".", 0);
    conf_init(nullptr);
    const core_hook_table saved = core_hooks;
    ks_zid_hook_table hooks = {};
    hooks.proxy_release = [] {
        released++;
        on_other_thread = std::this_thread::get_id() != test_thread;
        loop_empty = ios_registry() == nullptr;
    };
    relay_install(&hooks);
    serverlink_install(&hooks);
    ks_activation a;
    a.device_id = 0x4711;
    EXPECT_NE(zez_driver_start(a, false), 0u);
    zez_driver_stop(true);
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(on_other_thread.load());
    EXPECT_TRUE(loop_empty.load());
    serverlink_install(nullptr);
    ks_activation_set_driver(nullptr);
    core_hooks = saved;
    conf_release();
}

TEST(session_request, layout_with_and_without_token) {
    zez_activation a;
    a.identity[0] = 1;
    a.identity[1] = 2;
    a.device_string = "ds";
    a.device_id = 0x4711;
    a.short_text = "s";
    a.account = "ann";
    a.device_name = "plc";
    uint8_t out[1024];
    size_t n = zez_session_request(a, out, sizeof out);
    bytes want = {1, 0, 2, 0, 2, 'd', 's', 4, '4', '7', '1', '1', 1, 's', 0, 0, 3, 'a', 'n', 'n',
                  3, 'p', 'l', 'c', 7, 6, 0x0f, 0, 0, 0, 3, 0};
    EXPECT_EQ(bytes(out, out + n), want);
    a.token = "t";
    n = zez_session_request(a, out, sizeof out);
    EXPECT_EQ(out[7], 0x84);
    EXPECT_EQ(out[12], 1);
    EXPECT_EQ(out[13], 't');
    a.account.assign(256, 'x');
    EXPECT_EQ(zez_session_request(a, out, sizeof out), 0u);
}

// The driver's request for a heartbeat wakes the server-link thread where it
// waits, and leaves the process's signal word alone: a bit there woke no
// wait (the link heard of it at its next 10-s tick) and made every other
// loop, the driver's own included, return at once without serving anything
// until the link took it.
TEST(heartbeat_request, wakes_the_link_thread_and_no_other) {
    std::atomic<bool> ready{false}, asked{false}, done{false};
    static std::atomic<bool>* seen = &asked;
    std::thread link([&] {
        ipc_set_own_id(IPC_ID_ZID);
        ASSERT_GE(ipc_open(), 0);
        ipc_set_handler(KS_IPC_HEARTBEAT, [](const void*, size_t) { *seen = true; });
        ready = true;
        // A long wait that only the request may end.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !asked && std::chrono::steady_clock::now() < until;) {
            uint32_t sig = 0;
            ios_poll(60000000, &sig);
        }
        done = true;
        ipc_close();
    });
    while (!ready) std::this_thread::yield();
    zez_heartbeat_request();
    EXPECT_EQ(ios_signal_word(), 0u);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(done);
    link.join();
}

}  // namespace
