// The attach supervisors against stub programs that log their arguments and
// process ids; the USB/IP supervisor also against the distribution's tool,
// which fails here (no peer, no vhci in this kernel).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/port.h"
#include "serial/attach.h"
#include "serial/supervisor.h"
#include "platform/registry.h"
#include "tests/support/child_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/read_file.h"

namespace {

// Logs "<pid> <args>" and then behaves as the file "mode" says: "run" keeps
// running, "deaf" keeps running and ignores SIGTERM, a number exits with it.
// Detach calls (-d, detach) only log.
constexpr char stub_script[] = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$$ $*" >> "$dir/calls.log"
case "$1" in -d|detach) exit 0;; esac
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  run) exec sleep 1000;;
  deaf) trap '' TERM; while :; do sleep 1; done;;
  *) exit "$mode";;
esac
)";

using child_tools::slurp;
using child_tools::wait_for;

// Processes whose parent is this process.
int children() {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) n++;
    }
    closedir(d);
    return n;
}


// A stand-in for the service's USB/IP procedure: records each call's words.
struct recorded_calls {
    std::mutex lock;
    std::vector<std::string> calls;
    int answer = 0;          // what every attach gets
    int status_answer = 0;   // what every status gets (1168: the attach ended)
    // Calls whose words begin with `verb`.
    size_t count(const std::string& verb = "attach") {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& c : calls) n += c.rfind(verb + " ", 0) == 0;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (auto& c : calls) out += c + "|";
        return out;
    }
};
int fake_service_call(void* ctx, const std::vector<std::string>& words) {
    auto* r = static_cast<recorded_calls*>(ctx);
    std::string line;
    for (auto& w : words) line += (line.empty() ? "" : " ") + w;
    std::lock_guard<std::mutex> g(r->lock);
    r->calls.push_back(line);
    return words[0] == "attach" ? r->answer : words[0] == "status" ? r->status_answer : 0;
}

struct Supervisor : ::testing::Test {
    temp_dir dir;
    std::vector<std::string> adapters;
    attach_env env;
    void SetUp() override {
        for (const char* name : {"tapcord", "usbip"}) {
            std::ofstream(dir / name) << stub_script;
            chmod((dir / name).c_str(), 0755);
        }
        env.program_folder = dir.path;
        env.time_scale = 0.1;
        env.adapter_ctx = this;
        env.adapter_ensure = [](void* ctx, const std::string& name) {
            static_cast<Supervisor*>(ctx)->adapters.push_back(name);
            return "{guid-" + std::to_string(name.size()) + "}";
        };
    }
    void mode(const char* m) { std::ofstream(dir / "mode") << m; }
    std::string calls() { return slurp(dir / "calls.log"); }
};

TEST_F(Supervisor, StartsOneToolPerSegmentAndDetachesEach) {
    mode("run");
    attach_list l2(ATTACH_L2, env);
    const char* text = "10.127.128.140:1200 0 [seg a];10.127.128.141:1200 2 [seg; b]";
    attach_apply(&l2, text);
    EXPECT_EQ(adapters, (std::vector<std::string>{"Fernlock L2 Adapter", "Fernlock L2 Adapter-2"}));
    ASSERT_TRUE(wait_for([&] { return count_of(calls(), " -a ") == 2; })) << calls();
    std::string c = calls();
    EXPECT_NE(c.find(" -a 10.127.128.140:1200 {guid-19}\n"), std::string::npos) << c;
    EXPECT_NE(c.find(" -a 10.127.128.141:1200 {guid-21}\n"), std::string::npos) << c;
    attach_apply(&l2, text);  // unchanged: nothing starts
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_of(calls(), " -a "), 2u);
    EXPECT_EQ(adapters.size(), 2u);
    attach_apply(&l2, "");
    c = calls();
    EXPECT_NE(c.find(" -d {guid-19}\n"), std::string::npos) << c;
    EXPECT_NE(c.find(" -d {guid-21}\n"), std::string::npos) << c;
    EXPECT_EQ(attach_count(&l2), 0u);
    EXPECT_EQ(children(), 0);
}

TEST_F(Supervisor, KillsAToolThatIgnoresItsStop) {
    mode("deaf");
    attach_list l2(ATTACH_L2, env);
    attach_apply(&l2, "10.0.0.1:1200 0 [x]");
    ASSERT_TRUE(wait_for([&] { return count_of(calls(), " -a ") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach its trap
    auto t0 = std::chrono::steady_clock::now();
    attach_clear(&l2);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, std::chrono::milliseconds(SUPERVISOR_STOP_WAIT_MS / 10));
    EXPECT_EQ(children(), 0);
    long pid = std::atol(calls().c_str());
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(Supervisor, RestartsAFailingToolAndRefusesUnsafeEntries) {
    mode("1");
    attach_list usb(ATTACH_USBIP, env);
    attach_apply(&usb, "10.0.0.2:3240 1-1.2 [dev];10.0.0.3:3240 1-1;reboot [bad];10.0.0.4:3240 -x [bad]");
    EXPECT_EQ(attach_count(&usb), 1u);
    ASSERT_TRUE(wait_for([&] { return count_of(calls(), "attach") >= 3; })) << calls();
    EXPECT_NE(calls().find(" --tcp-port 3240 attach -r 10.0.0.2 -b 1-1.2\n"), std::string::npos);
    attach_clear(&usb);
    EXPECT_EQ(children(), 0);
}

// Through the service an item is attached once and stays so until it goes,
// then detached with the same host, port and bus id (the service knows the
// port); an attach the service refuses is tried again with the back-off, and
// nothing is detached for it.
TEST_F(Supervisor, UsbipThroughTheServiceAttachesOnceAndDetachesOnRemoval) {
    recorded_calls service;
    env.usbip_call = fake_service_call;
    env.usbip_ctx = &service;
    {
        attach_list usb(ATTACH_USBIP, env);
        attach_apply(&usb, "10.0.0.2:3241 1-1.2 [stick];10.0.0.3 2-1 [cam]");
        ASSERT_TRUE(wait_for([&] { return service.count() == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(service.count(), 2u);  // attached: not attached again
        attach_apply(&usb, "");
    }
    std::string all = service.all();
    for (const char* c : {"attach 10.0.0.2 3241 1-1.2|", "attach 10.0.0.3 3240 2-1|", "detach 10.0.0.2 3241 1-1.2|",
                          "detach 10.0.0.3 3240 2-1|"})
        EXPECT_NE(all.find(c), std::string::npos) << c << " in " << all;
    recorded_calls refusing;
    refusing.answer = 5;
    env.usbip_ctx = &refusing;
    {
        attach_list usb(ATTACH_USBIP, env);
        attach_apply(&usb, "10.0.0.2:3241 1-1.2 [stick]");
        ASSERT_TRUE(wait_for([&] { return refusing.count() >= 2; }));
        attach_clear(&usb);
    }
    EXPECT_EQ(refusing.all().find("detach"), std::string::npos) << refusing.all();
    EXPECT_EQ(children(), 0);
}

// An attach that ends (the device or its server went) is made again after
// the first delay, as a tool that ended is started again; the item's end
// then detaches it.
TEST_F(Supervisor, UsbipThroughTheServiceIsAttachedAgainWhenItsAttachEnds) {
    recorded_calls service;
    service.status_answer = USBIP_GONE;
    env.usbip_call = fake_service_call;
    env.usbip_ctx = &service;
    {
        attach_list usb(ATTACH_USBIP, env);
        attach_apply(&usb, "10.0.0.2:3241 1-1.2 [stick]");
        ASSERT_TRUE(wait_for([&] { return service.count("attach") >= 3; })) << service.all();
        {
            std::lock_guard<std::mutex> g(service.lock);
            service.status_answer = 0;
        }
        attach_apply(&usb, "");
    }
    std::string all = service.all();
    EXPECT_EQ(all.rfind("attach 10.0.0.2 3241 1-1.2|status 10.0.0.2 3241 1-1.2|attach 10.0.0.2 3241 1-1.2|", 0), 0u)
        << all;
    EXPECT_LE(service.count("detach"), 1u) << all;
}

TEST(SupervisorDelay, DoublesEverySixteenFailuresUpTo512Seconds) {
    struct row {
        int failures;
        uint32_t delay;
    } rows[] = {{1, 1000}, {15, 1000}, {16, 2000}, {31, 2000}, {32, 4000}, {48, 8000}, {144, 512000}, {1000, 512000}};
    for (auto& r : rows) EXPECT_EQ(supervisor_delay_after(r.failures), r.delay) << r.failures;
    EXPECT_EQ(l2_adapter_name("0"), "Fernlock L2 Adapter");
    EXPECT_EQ(l2_adapter_name("2"), "Fernlock L2 Adapter-2");
}

// A USB/IP server that offers every bus id asked for, so that the
// distribution's tool gets as far as attaching it to the kernel's vhci.
struct fake_usbip_server {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    fake_usbip_server() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    void serve() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd, nullptr, nullptr);
            uint8_t req[40];
            if (recv(c, req, sizeof req, MSG_WAITALL) == sizeof req) {
                // OP_REP_IMPORT, status 0, then the device: path, bus id,
                // bus and device numbers, speed, ids and six descriptor bytes.
                uint8_t rep[8 + 256 + 32 + 24] = {0x01, 0x11, 0x00, 0x03};
                std::memcpy(rep + 8, "/sys/devices/fake", 17);
                std::memcpy(rep + 8 + 256, req + 8, 32);
                const uint8_t rest[24] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0, 0, 0, 1, 1, 1};
                std::memcpy(rep + 8 + 256 + 32, rest, sizeof rest);
                send(c, rep, sizeof rep, MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    ~fake_usbip_server() {
        stop = true;
        thread.join();
        close(fd);
    }
};

// The distribution's USB/IP tool against a server offering the device: this
// kernel has no vhci, so every attach fails there; the supervisor keeps
// retrying on its back-off and stops cleanly.
TEST_F(Supervisor, DistributionUsbipFailureIsRetried) {
    if (access("/usr/sbin/usbip", X_OK) != 0) GTEST_SKIP() << "usbip not installed";
    bool has_vhci = access("/sys/devices/platform/vhci_hcd.0", F_OK) == 0;
    unlink((dir / "usbip").c_str());
    ASSERT_EQ(symlink("/usr/sbin/usbip", (dir / "usbip").c_str()), 0);
    fake_usbip_server server;
    struct lines_t {
        std::mutex lock;
        std::vector<std::string> lines;
    } log;
    env.log_ctx = &log;
    env.log = [](void* ctx, const char* line) {
        auto* l = static_cast<lines_t*>(ctx);
        std::lock_guard<std::mutex> g(l->lock);
        l->lines.push_back(line);
    };
    auto failures = [&] {
        std::lock_guard<std::mutex> g(log.lock);
        return log.lines.size();
    };
    // The tool's own messages go to our standard error; keep them to read.
    fflush(stderr);
    int saved = dup(2);
    int err = open((dir / "usbip.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(err);
    attach_list usb(ATTACH_USBIP, env);
    attach_apply(&usb, ("127.0.0.1:" + std::to_string(server.port) + " 1-1 [dev]").c_str());
    EXPECT_EQ(attach_count(&usb), 1u);
    bool retried = wait_for([&] { return failures() >= 2; });
    attach_clear(&usb);
    dup2(saved, 2);
    close(saved);
    ASSERT_TRUE(retried);
    EXPECT_EQ(children(), 0);
    std::string port = std::to_string(server.port);
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.lines[1], "attach: usbip for 127.0.0.1:" + port + " ended (1), failures 2, next start in 1000 ms");
    if (!has_vhci) {
        EXPECT_NE(slurp(dir / "usbip.err").find("open vhci_driver"), std::string::npos);
    }
}

TEST(AttachTexts, ItemsBecomeTheSupervisorsTexts) {
    std::vector<relay_item> items(4);
    items[0].kind = RELAY_ITEM_COM;
    items[0].lan_addr = htonl(0x0A7F808C);
    items[0].port = htons(7000);
    items[0].name = "COM 1";
    const uint8_t settings[7] = {6, 0, 8, 1, 0, 0, 25};
    std::copy(settings, settings + 7, items[0].settings);
    items[1].kind = RELAY_ITEM_USBIP;
    items[1].lan_addr = htonl(0x0A7F808D);
    items[1].port = htons(3240);
    items[1].text = "1-1";
    items[1].name = "stick";
    items[2] = items[1];
    items[2].text = "2-1";
    items[3].kind = RELAY_ITEM_L2;
    items[3].lan_addr = htonl(0x0A7F808C);
    items[3].port = htons(1200);
    items[3].number = 2;
    items[3].name = "plant";
    EXPECT_EQ(com_attach_text(items), "10.127.128.140:7000 g081n0T250 [COM 1]");
    EXPECT_EQ(usbip_attach_text(items), "10.127.128.141:3240 1-1 [stick];10.127.128.141:3240 2-1 [stick]");
    EXPECT_EQ(l2_attach_text(items), "10.127.128.140:1200 2 [plant]");
    EXPECT_EQ(l2_attach_text({}), "");
    com_config c;
    EXPECT_TRUE(com_config_parse(com_attach_text(items).c_str(), &c));
}

// The tray's status names the USB devices: every USB/IP text, an unchanged
// and an empty one too, asks for a refresh once it is applied.
TEST_F(Supervisor, EveryUsbipTextAsksForARefresh) {
    recorded_calls service;
    env.usbip_call = fake_service_call;
    env.usbip_ctx = &service;
    struct seen {
        attach_list* list;
        std::vector<std::string> texts;
    };
    attach_list usb(ATTACH_USBIP, env);
    seen s{&usb, {}};
    usb.env.refresh = [](void* ctx) {
        auto* v = static_cast<seen*>(ctx);
        v->texts.push_back(v->list->last);
    };
    usb.env.refresh_ctx = &s;
    attach_hooks h;
    h.usbip = &usb;
    for (const char* text : {"10.0.0.2:3240 1-1 [dev]", "10.0.0.2:3240 1-1 [dev]", ""}) usbip_config_set(&h, text);
    EXPECT_EQ(s.texts, (std::vector<std::string>{"10.0.0.2:3240 1-1 [dev]", "10.0.0.2:3240 1-1 [dev]", ""}));
}

// The driver's end closes each kind in its order, and says so; the COM
// port's line is of the debug level, the others of the log's own.
TEST(AttachHooks, DriverEndLogsCloseAndStopsEverything) {
    std::vector<std::string> lines;
    attach_hooks h;
    h.log_ctx = &lines;
    h.log = [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    attach_hooks_driver_end(&h);
    EXPECT_EQ(lines, (std::vector<std::string>{"COM-port config: <close>", "USBIP attach: <close>", "L2 attach: <close>"}));
    lines.clear();
    h.debug = [](void* ctx, const char* line) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(std::string("debug ") + line);
    };
    attach_hooks_driver_end(&h);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"debug COM-port config: <close>", "USBIP attach: <close>", "L2 attach: <close>"}));
}

// A port pair's set-up that takes as long as the test wants, as one does
// that polls for the pair's name or waits on its error box; it finds no pair.
struct held_setup {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int calls = 0;
    static int run(void* ctx, int) {
        auto* g = static_cast<held_setup*>(ctx);
        std::unique_lock<std::mutex> hold(g->lock);
        g->calls++;
        g->changed.notify_all();
        g->changed.wait(hold, [g] { return g->open; });
        return 0;
    }
    bool called(int n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return calls >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

std::vector<relay_item> com_items(uint16_t port) {
    std::vector<relay_item> items(1);
    items[0].kind = RELAY_ITEM_COM;
    items[0].lan_addr = htonl(INADDR_LOOPBACK);
    items[0].port = htons(port);
    items[0].name = "COM 1";
    return items;
}

// While a set-up runs, the relay driver's end, the next activation and the
// tray's status text all go on at once; the set-up then applies the newest
// text, and the tray is asked for a refresh.
TEST(AttachHooks, NoCallerWaitsForTheSerialSetUp) {
    temp_dir dir;
    held_setup setup;
    std::atomic<int> refreshes{0};
    serial_manager m;
    m.env.log_folder = dir.path;
    m.env.port_setup = held_setup::run;
    m.env.port_setup_ctx = &setup;
    m.env.refresh = [](void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); };
    m.env.refresh_ctx = &refreshes;
    attach_hooks h;
    h.serial = &m;
    attach_hooks_list_complete(&h, com_items(7000));
    ASSERT_TRUE(setup.called(1));
    const auto bound = std::chrono::seconds(10);
    auto end = std::async(std::launch::async, [&] { attach_hooks_driver_end(&h); });
    EXPECT_EQ(end.wait_for(bound), std::future_status::ready) << "the driver's end waits for the set-up";
    auto status = std::async(std::launch::async, [&] { return serial_status_text(&m); });
    EXPECT_EQ(status.wait_for(bound), std::future_status::ready) << "the status text waits for the set-up";
    auto next = std::async(std::launch::async, [&] { attach_hooks_list_complete(&h, com_items(7001)); });
    EXPECT_EQ(next.wait_for(bound), std::future_status::ready) << "the next activation waits for the set-up";
    setup.release();
    end.get();
    EXPECT_EQ(status.get(), "");
    next.get();
    attach_hooks_settle(&h);
    EXPECT_EQ(m.last_text, "127.0.0.1:7001 a000n0T0 [COM 1]");
    EXPECT_EQ(setup.calls, 2);  // the first text and the newest; the empty one in between was overtaken
    EXPECT_GE(refreshes.load(), 1);
}

// The host as the tray would hold it: a finished relay list starts the
// serial session on the recorded pair (its COM link in the user's runtime
// folder) and the USB/IP tool; a layer-2 entry whose adapter the (absent)
// service cannot make starts nothing; the driver's end stops it all, and so
// does the host's own end (the tray's), after which the driver's calls
// start nothing.
TEST_F(Supervisor, HostHooksStartAndStopEverything) {
    mode("run");
    setenv("FL_RUN_DIR", (dir / "run").c_str(), 1);
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
    ASSERT_EQ(mkdir((dir / "xdg").c_str(), 0700), 0);
    plat_reg_key* key = nullptr;
    char path[160];
    std::snprintf(path, sizeof path, COM_PAIR_KEY, 0);
    ASSERT_EQ(plat_reg_open(PLAT_HKLM, path, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key), 0);
    const uint8_t com4[] = {'C', 0, 'O', 0, 'M', 0, '4', 0, 0, 0};
    ASSERT_EQ(plat_reg_set(key, "PortName", PLAT_REG_SZ, com4, sizeof com4), 0);
    plat_reg_close(key);
    std::vector<relay_item> items(3);
    items[0].kind = RELAY_ITEM_COM;
    items[0].lan_addr = htonl(INADDR_LOOPBACK);
    items[0].port = htons(9);
    const uint8_t settings[7] = {10, 0, 8, 1, 0, 0, 0};
    std::copy(settings, settings + 7, items[0].settings);
    items[1].kind = RELAY_ITEM_USBIP;
    items[1].lan_addr = htonl(INADDR_LOOPBACK);
    items[1].port = htons(3240);
    items[1].text = "1-1";
    items[2].kind = RELAY_ITEM_L2;
    items[2].lan_addr = htonl(INADDR_LOOPBACK);
    items[2].port = htons(1200);
    // The data folder, as the device core sets it once it runs.
    path_set_config_dir(dir.path.c_str(), nullptr, 0);
    for (bool host_ends : {false, true}) {
        const char* end = host_ends ? "the host's end" : "the driver's end";
        recorded_calls service_calls;
        attach_host host;
        attach_host_init(&host, dir.path, nullptr, nullptr, nullptr, nullptr);
        host.usbip.env.time_scale = 0.1;
        EXPECT_EQ(host.usbip.env.usbip_call, usbip_service_call);  // USB/IP goes through the service
        host.usbip.env.usbip_call = fake_service_call;
        host.usbip.env.usbip_ctx = &service_calls;
        attach_hooks_list_complete(&host.hooks, items);
        attach_hooks_settle(&host.hooks);
        EXPECT_EQ(attach_count(&host.usbip), 1u) << end;
        EXPECT_EQ(attach_count(&host.l2), 0u) << end;
        struct stat st{};
        EXPECT_EQ(lstat((dir / "xdg/fernlock/COM4").c_str(), &st), 0) << end;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << end;
        ASSERT_TRUE(wait_for([&] { return service_calls.count() == 1; })) << end;
        if (host_ends) {
            attach_host_stop(&host);
            attach_hooks_list_complete(&host.hooks, items);
        } else {
            attach_hooks_driver_end(&host.hooks);
        }
        attach_hooks_settle(&host.hooks);
        EXPECT_EQ(attach_count(&host.usbip), 0u) << end;
        EXPECT_EQ(service_calls.all(), "attach 127.0.0.1 3240 1-1|detach 127.0.0.1 3240 1-1|") << end;
        EXPECT_NE(lstat((dir / "xdg/fernlock/COM4").c_str(), &st), 0) << end;  // gone with the session
        EXPECT_NE(slurp(dir / "comlog.txt").find("Using virtual port COM4\n"), std::string::npos) << end;
    }
    path_set_config_dir(".", nullptr, 0);
    EXPECT_EQ(children(), 0);
    unsetenv("FL_RUN_DIR");
    unsetenv("FL_REGISTRY_ROOT");
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
