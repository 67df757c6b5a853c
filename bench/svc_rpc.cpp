// The service's local calls: round trip of a route query next to a bare
// Unix-socket ping-pong of the same sizes, and route changes per second
// through the service next to `ip -batch` making the same changes. The
// service runs as it runs for a tray: its watch of the kernel's tables on,
// the adapter made for a user (uid BENCH_UID), whose own table takes the
// routes. Run inside a network namespace of its own (bench/svc_rpc.sh).
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_util.h"
#include "platform/netlink.h"
#include "platform/tap.h"
#include "service/adapter.h"
#include "service/route.h"
#include "service/rpc/rpc_client.h"
#include "service/rpc_server.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int ROUNDS = 5;
constexpr int QUERIES = 20000;
constexpr int ROUTES = 1000;
// A list of routes as a site's relay list brings them, made and taken back
// whole: the scope's checks run for each against the tables as they grow.
constexpr int LIST_ROUTES = 200;
constexpr long BENCH_UID = 1000;

double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

MIB_IPFORWARDROW row_for(int i, int index) {
    uint32_t dest = htonl(0xc6120000u + static_cast<uint32_t>(i));  // 198.18.x.y/32
    return MIB_IPFORWARDROW{dest, 0xffffffffu, 0, inet_addr("10.127.128.129"), static_cast<uint32_t>(index), 4, 3,
                            0, 0, 1, ~0u, ~0u, ~0u, ~0u};
}

// Microseconds per route query: a delete of a route that is not there, which
// the kernel looks up and refuses.
double query_us(rpc_client* c, int index) {
    rpc_call call;
    call.opnum = RPC_DELETE_IP_FORWARD_ENTRY;
    call.row = row_for(60000, index);
    rpc_reply r{};
    auto t0 = clk::now();
    for (int i = 0; i < QUERIES; i++) rpc_client_call(c, call, &r);
    return secs_since(t0) * 1e6 / QUERIES;
}

// The same sizes over a socket pair with an echoing thread.
double pingpong_us() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread echo([fd = sv[1]] {
        uint8_t req[RPC_HEADER_SIZE + RPC_ROW_SIZE], rep[RPC_REPLY_SIZE] = {};
        for (;;) {
            size_t got = 0;
            while (got < sizeof req) {
                ssize_t n = read(fd, req + got, sizeof req - got);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (write(fd, rep, sizeof rep) != static_cast<ssize_t>(sizeof rep)) return;
        }
    });
    uint8_t req[RPC_HEADER_SIZE + RPC_ROW_SIZE] = {}, rep[RPC_REPLY_SIZE];
    auto t0 = clk::now();
    for (int i = 0; i < QUERIES; i++) {
        if (write(sv[0], req, sizeof req) != static_cast<ssize_t>(sizeof req)) break;
        size_t got = 0;
        while (got < sizeof rep) {
            ssize_t n = read(sv[0], rep + got, sizeof rep - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    double us = secs_since(t0) * 1e6 / QUERIES;
    close(sv[0]);
    echo.join();
    close(sv[1]);
    return us;
}

// Changes per second: n adds, then as many deletes.
double service_changes(rpc_client* c, int index, int n = ROUTES) {
    rpc_call call;
    rpc_reply r{};
    auto t0 = clk::now();
    for (uint16_t op : {RPC_CREATE_IP_FORWARD_ENTRY, RPC_DELETE_IP_FORWARD_ENTRY}) {
        call.opnum = op;
        for (int i = 0; i < n; i++) {
            call.row = row_for(i, index);
            if (rpc_client_call(c, call, &r) != 0 || r.value != 0) {
                std::fprintf(stderr, "route call failed: %d\n", r.value);
                return 0;
            }
        }
    }
    return 2 * n / secs_since(t0);
}

// Microseconds per route of a LIST_ROUTES list made and taken back in this
// process: through the route scope (route_create, route_delete), or straight
// to the kernel (plat_route_change) for the same routes. Their difference is
// what the scope's checks cost.
double in_process_us(int index, bool scoped) {
    auto t0 = clk::now();
    for (bool add : {true, false}) {
        for (int i = 0; i < LIST_ROUTES; i++) {
            MIB_IPFORWARDROW row = row_for(i, index);
            plat_route4 r{row.dwForwardDest, 32, row.dwForwardNextHop, index, 1, ROUTE_PROTOCOL};
            r.table = route_user_table(BENCH_UID);
            int rc = scoped ? (add ? route_create(&row) : route_delete(&row))
                            : plat_route_change(add ? PLAT_ROUTE_ADD : PLAT_ROUTE_DELETE, &r);
            if (rc != 0) {
                std::fprintf(stderr, "route change failed: %d\n", rc);
                return 0;
            }
        }
    }
    return secs_since(t0) * 1e6 / (2 * LIST_ROUTES);
}

// The same with the user's table holding `held` routes besides (made through
// the scope, as a tray makes them): a check must not grow with the table.
double in_process_at(int index, bool scoped, int held) {
    constexpr int HELD_BASE = 30000;  // far from the list's own addresses
    for (int i = 0; i < held; i++) {
        MIB_IPFORWARDROW row = row_for(HELD_BASE + i, index);
        route_create(&row);
    }
    double us = in_process_us(index, scoped);
    for (int i = 0; i < held; i++) {
        MIB_IPFORWARDROW row = row_for(HELD_BASE + i, index);
        route_delete(&row);
    }
    return us;
}

double ip_batch_changes(const std::string& batch, int n = ROUTES) {
    auto t0 = clk::now();
    if (std::system(("ip -batch " + batch).c_str()) != 0) return 0;
    return 2 * n / secs_since(t0);
}

std::string write_batch(const std::string& dev, int n = ROUTES) {
    std::string path = "/tmp/fl-svc-bench-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".batch";
    FILE* f = std::fopen(path.c_str(), "w");
    for (const char* verb : {"add", "del"})
        for (int i = 0; i < n; i++)
            std::fprintf(f, "route %s 198.18.%d.%d/32 via 10.127.128.129 dev %s onlink metric 1 proto 70 table %u\n",
                         verb, i / 256, i % 256, dev.c_str(), route_user_table(BENCH_UID));
    std::fclose(f);
    return path;
}

struct stats {
    double median, spread;  // spread: (max - min) / median, in percent
};
stats summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double m = v[v.size() / 2];
    return {m, m > 0 ? 100 * (v.back() - v.front()) / m : 0};
}

// The ratio reads as every other figure's: above 1 is better for fernlock.
void print(const char* figure, stats ours, const char* peer, stats theirs, const char* unit) {
    double ratio = bench::advantage(ours.median, theirs.median, unit);
    std::printf("%s: fernlock %.2f %s, %s %.2f %s, ratio %.2f (spread %.0f%% / %.0f%%)\n", figure, ours.median, unit,
                peer, theirs.median, unit, ratio, ours.spread, theirs.spread);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/fl-svc-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    rpc_server_config cfg;
    cfg.socket_path = dir + "/Fernlock";
    rpc_server* server = nullptr;
    fl_guid guid;
    adapter_error_text err;
    FILE* journal = std::fopen("/dev/null", "w");
    route_watch_start(journal);
    if (rpc_server_start(cfg, &server) != 0 || adapter_create("Fernlock Bench", BENCH_UID, &guid, &err) != 0) {
        std::fprintf(stderr, "svc_rpc: set-up failed (%s)\n", err.text);
        return 1;
    }
    {
        auto hold = route_scope_hold();
        route_adapter_made(adapter_index(guid), BENCH_UID);
    }
    char text[39], dev[16];
    plat_tap_name(guid_to_string(guid, text), dev);
    plat_link_info link;
    plat_link_get(dev, &link);
    rpc_client client{cfg.socket_path};
    std::string batch = write_batch(dev), list_batch = write_batch(dev, LIST_ROUTES);

    std::vector<double> q_ours, q_peer, c_ours, c_peer, l_ours, l_peer, s_ours, s_peer;
    constexpr int HELD_FEW = 20, HELD_MANY = 800;  // with the list: up to 1000 routes, under the cap of 1024
    std::vector<double> few_ours, few_peer, many_ours, many_peer;
    query_us(&client, link.index);  // warm-up
    for (int round = 0; round < ROUNDS; round++) {
        q_ours.push_back(query_us(&client, link.index));
        q_peer.push_back(pingpong_us());
        c_ours.push_back(service_changes(&client, link.index));
        c_peer.push_back(ip_batch_changes(batch));
        // Milliseconds for the whole list, made and taken back.
        l_ours.push_back(2 * LIST_ROUTES / service_changes(&client, link.index, LIST_ROUTES) * 1000);
        l_peer.push_back(2 * LIST_ROUTES / ip_batch_changes(list_batch, LIST_ROUTES) * 1000);
        s_ours.push_back(in_process_us(link.index, true));
        s_peer.push_back(in_process_us(link.index, false));
        few_ours.push_back(in_process_at(link.index, true, HELD_FEW));
        few_peer.push_back(in_process_at(link.index, false, HELD_FEW));
        many_ours.push_back(in_process_at(link.index, true, HELD_MANY));
        many_peer.push_back(in_process_at(link.index, false, HELD_MANY));
    }
    print("route query round trip", summary(q_ours), "unix ping-pong", summary(q_peer), "us");
    print("route changes", summary(c_ours), "ip -batch", summary(c_peer), "changes/s");
    print("a 200-route list made and taken back", summary(l_ours), "one ip -batch", summary(l_peer), "ms");
    print("a route change in the service, scope included", summary(s_ours), "the kernel's change alone",
          summary(s_peer), "us");
    print("the same beside 20 routes in the user's table", summary(few_ours), "the kernel's change alone",
          summary(few_peer), "us");
    print("the same beside 800 routes in the user's table", summary(many_ours), "the kernel's change alone",
          summary(many_peer), "us");

    rpc_client_close(&client);
    rpc_server_stop(server);
    adapter_remove(guid, &err);
    route_watch_stop();
    std::fclose(journal);
    unlink(batch.c_str());
    unlink(list_batch.c_str());
    rmdir(dir.c_str());
    return 0;
}
