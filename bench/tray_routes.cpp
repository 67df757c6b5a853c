// The tray's route manager keeping the kernel's table in line with its route
// list through the running FernlockSvc ($FL_RUN_DIR/Fernlock), holding the
// tray's place there as a tray does: the time from a change of the list (N
// routes added, then all removed; or one route added or removed while the
// list holds 20, 200 or 1,000 others) until route_sync has the kernel's
// table matching, next to `ip -batch` making the same changes in the user's
// own table. Run inside a namespace by bench/tray_routes.sh.
//
//   tray_routes up-time ALIAS ROUTE LOG CMD [ARGS] [-- CMD [ARGS]]...
// runs the commands one after the other (the last one is left running) and
// prints "<ms> <pid of the last>" once the kernel has reported a link named
// ALIAS up and the route ROUTE (a.b.c.d/len) through it: the milliseconds
// from starting the first command to the later of the kernel's two messages,
// seen by a thread that listens before anything starts. The tray and the
// `ip` commands are timed so alike. Their output goes to LOG.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "core/port.h"
#include "platform/netlink.h"
#include "tray/routes.h"
#include "tray/service_client.h"

extern char** environ;

namespace {

using bench::clk;

// The routes of ours in the calling user's own table (where the service puts
// the user's routes) inside net/prefix.
int listed_in_kernel(uint32_t net, int prefix) {
    std::vector<plat_route4> table;
    if (plat_route_list_all(&table) != 0) return -1;
    uint32_t own = route_user_table(::geteuid()), mask = htonl(~0u << (32 - prefix));
    return int(std::count_if(table.begin(), table.end(), [&](const plat_route4& r) {
        return r.table == own && r.protocol == 70 && r.prefix >= prefix && (r.dest & mask) == net;
    }));
}

// The list's routes (198.18.i.0/24), the routes it holds besides
// (198.19.x.y/32) and the one that comes and goes while they are held.
uint32_t route_at(int i) { return htonl(0xc6120000u | uint32_t(i) << 8); }
uint32_t held_at(int i) { return htonl(0xc6130000u | uint32_t(i)); }
const uint32_t LIST_NET = htonl(0xc6120000u), HELD_NET = htonl(0xc6130000u);
const uint32_t SINGLE = route_at(250);
constexpr int HELD[] = {20, 200, 1000};

void in_step(int expect_list, int expect_held) {
    if (listed_in_kernel(LIST_NET, 16) != expect_list || listed_in_kernel(HELD_NET, 16) != expect_held) {
        std::fprintf(stderr, "tray_routes: the kernel's table does not match the list\n");
        std::exit(1);
    }
}

// Milliseconds for one change of the list and the sync that follows it.
double ours(route_manager* m, vm_route_list* list, int n, bool add) {
    for (int i = 0; i < n; i++) {
        if (add) vm_route_add(list, route_at(i), 24);
        else vm_route_delete(list, route_at(i), 24);
    }
    auto t0 = clk::now();
    route_sync(m, htonl(TRAY_GATEWAY), false);
    double ms = bench::since(t0) * 1000;
    in_step(add ? n : 0, 0);
    return ms;
}

// Microseconds per change of one route added to the list and removed again
// `pairs` times, each followed by its sync, while the list holds `held`
// routes besides.
double ours_single(route_manager* m, vm_route_list* list, long pairs, int held) {
    auto t0 = clk::now();
    for (long i = 0; i < pairs; i++) {
        vm_route_add(list, SINGLE, 24);
        route_sync(m, htonl(TRAY_GATEWAY), false);
        vm_route_delete(list, SINGLE, 24);
        route_sync(m, htonl(TRAY_GATEWAY), false);
    }
    double us = bench::since(t0) * 1e6 / double(2 * pairs);
    in_step(0, held);
    return us;
}

// The list holding n routes besides (hold), or none again (!hold).
void hold_routes(route_manager* m, vm_route_list* list, int n, bool hold) {
    for (int i = 0; i < n; i++) {
        if (hold) vm_route_add(list, held_at(i), 32);
        else vm_route_delete(list, held_at(i), 32);
    }
    route_sync(m, htonl(TRAY_GATEWAY), false);
    in_step(0, hold ? n : 0);
}

// Milliseconds (or microseconds per change, with changes) of one `ip -batch`.
double peer(const std::string& batch, long changes = 0) {
    auto t0 = clk::now();
    if (bench::run({"ip", "-batch", batch}) != 0) return 0;
    double s = bench::since(t0);
    return changes ? s * 1e6 / double(changes) : s * 1000;
}

std::string route_line(const char* verb, uint32_t dest, int prefix, const std::string& dev) {
    char line[160];
    std::snprintf(line, sizeof line, "route %s %s/%d via 10.127.128.129 dev %s onlink metric 1 proto 70 table %u\n", verb,
                  ip_ntoa(dest), prefix, dev.c_str(), route_user_table(::geteuid()));
    return line;
}

std::string write_batch(const std::string& name, const std::string& text) {
    std::string path = "/tmp/fl-tray-bench-" + std::to_string(getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

std::string list_batch(const char* verb, const std::string& dev, int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += route_line(verb, route_at(i), 24, dev);
    return write_batch(verb, text);
}

std::string single_batch(const std::string& dev, long pairs) {
    std::string text;
    for (long i = 0; i < pairs; i++) text += route_line("add", SINGLE, 24, dev) + route_line("del", SINGLE, 24, dev);
    return write_batch("single", text);
}

// The index of the link a netlink message reports up with the alias, else 0.
int up_with_alias(const nlmsghdr* h, const std::string& alias) {
    if (h->nlmsg_type != RTM_NEWLINK) return 0;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (!(ifi->ifi_flags & IFF_UP)) return 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == IFLA_IFALIAS &&
            std::string(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a))) == alias)
            return ifi->ifi_index;
    return 0;
}

// The output link of a new IPv4 route to dst/len in the calling user's own
// table (where the service puts the routes of the user's adapter), else 0.
int route_link(const nlmsghdr* h, uint32_t dst, int len) {
    if (h->nlmsg_type != RTM_NEWROUTE) return 0;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != len || rt->rtm_type != RTN_UNICAST) return 0;
    uint32_t to = 0, table = rt->rtm_table;
    int oif = 0, left = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == 4) std::memcpy(&to, RTA_DATA(a), 4);
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) std::memcpy(&oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4) std::memcpy(&table, RTA_DATA(a), 4);
    }
    return to == dst && table == route_user_table(::geteuid()) ? oif : 0;
}

int up_time(const std::string& alias, const std::string& route, const char* log,
            std::vector<std::vector<char*>> commands) {
    auto slash = route.find('/');
    in_addr dst{};
    if (slash == std::string::npos || inet_pton(AF_INET, route.substr(0, slash).c_str(), &dst) != 1) return 2;
    int dst_len = std::atoi(route.c_str() + slash + 1);
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
    if (nl < 0 || bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
    timeval tv{10, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int room = 4 << 20;  // the namespace's other link messages must not push the one awaited out
    setsockopt(nl, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    std::atomic<bool> seen{false};
    bench::clk::time_point t1;
    std::thread watch([&] {
        std::vector<char> buf(1 << 16);
        int up_link = 0;
        std::vector<int> routed;  // links the route was seen on, before or after the link's message
        while (!seen) {
            ssize_t n = recv(nl, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
            if (n <= 0) {
                std::fprintf(stderr, "tray_routes: netlink: %s\n", n < 0 ? strerror(errno) : "closed");
                return;
            }
            auto now = bench::clk::now();
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (int up = up_with_alias(h, alias)) up_link = up;
                if (int via = route_link(h, dst.s_addr, dst_len)) routed.push_back(via);
                if (!seen && up_link && std::find(routed.begin(), routed.end(), up_link) != routed.end()) {
                    t1 = now;
                    seen = true;
                }
            }
        }
    });
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    auto t0 = bench::clk::now();
    pid_t pid = -1;
    for (size_t i = 0; i < commands.size(); i++) {
        commands[i].push_back(nullptr);
        if (posix_spawnp(&pid, commands[i][0], &fa, nullptr, commands[i].data(), environ) != 0) return 1;
        int status = 0;
        if (i + 1 < commands.size() && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)))
            return 1;
    }
    watch.join();
    posix_spawn_file_actions_destroy(&fa);
    close(nl);
    if (!seen) {
        std::fprintf(stderr, "tray_routes: no link '%s' came up with a route to %s\n", alias.c_str(), route.c_str());
        kill(pid, SIGTERM);  // nothing it started outlives it
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::printf("%.2f %d\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), pid);
    std::fflush(stdout);
    waitpid(pid, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 5 && std::string(argv[1]) == "up-time") {
        std::vector<std::vector<char*>> commands(1);
        for (int i = 5; i < argc; i++) {
            if (std::string(argv[i]) == "--") commands.emplace_back();
            else commands.back().push_back(argv[i]);
        }
        return up_time(argv[2], argv[3], argv[4], commands);
    }
    const int n = int(bench::count(200, 20));
    const long pairs = bench::count(500, 5);
    tray_shared shared;
    svc_client svc;
    svc_hold hold;
    vm_route_list list;
    route_manager m;
    list.lan_addr = inet_addr("10.127.128.129");
    list.lan_mask = inet_addr("255.255.255.224");
    svc_client_init(&svc, &shared, svc_socket_path());
    svc.out = std::fopen("/dev/null", "w");
    // The service serves the tray that holds its place.
    if (svc_hold_take(&svc, &hold, argv[0]) != 0) {
        std::fprintf(stderr, "tray_routes: the tray's place could not be taken\n");
        return 1;
    }
    route_manager_init(&m, &svc, &list, false);
    route_sync(&m, htonl(TRAY_GATEWAY), false);
    plat_link_info link;
    int index = tray_adapter_index(TRAY_ADAPTER_NAME);
    if (!index || plat_link_by_index(index, &link) != 0 || shared.service_down) {
        std::fprintf(stderr, "tray_routes: no service or no adapter\n");
        return 1;
    }
    std::string add = list_batch("add", link.name, n), del = list_batch("del", link.name, n),
                single = single_batch(link.name, pairs);
    // Each side takes its routes away again before the other adds them.
    auto r = bench::alternate({[&] { return ours(&m, &list, n, true); }, [&] { return ours(&m, &list, n, false); },
                               [&] { return peer(add); }, [&] { return peer(del); }});
    std::string what = " (" + std::to_string(n) + " routes)";
    bench::figure("route list change, added" + what, r[0], "ip -batch", r[2], "ms");
    bench::figure("route list change, removed" + what, r[1], "ip -batch", r[3], "ms");
    for (int held : HELD) {
        std::vector<double> one_ours, one_peer;
        hold_routes(&m, &list, held, true);
        for (int round = 0; round < bench::rounds(); round++) {
            one_ours.push_back(ours_single(&m, &list, pairs, held));
            one_peer.push_back(peer(single, 2 * pairs));
        }
        hold_routes(&m, &list, held, false);
        bench::figure("a single route change, list to kernel, beside " + std::to_string(held) + " routes held",
                      one_ours, "ip -batch", one_peer, "us", 1);
    }
    route_manager_destroy(&m);
    svc_hold_release(&hold);
    svc_client_close(&svc);
    for (const auto& f : {add, del, single}) std::remove(f.c_str());
    return 0;
}
