// The service's local calls: round trip of a route query next to a bare
// Unix-socket ping-pong of the same sizes, and route changes through the
// service next to `ip -batch` making the same changes. The service runs as it
// runs for a tray: its watch of the kernel's tables on, the adapter made for a
// user (the benchmark's own uid), whose own table takes the routes, and the client
// holding the tray's place over a connection it keeps, as a tray does. Run
// inside a network namespace of its own (bench/svc_rpc.sh).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/netlink.h"
#include "platform/tap.h"
#include "service/adapter.h"
#include "service/route.h"
#include "service/rpc/rpc_client.h"
#include "service/rpc_server.h"
#include "service/tray_hold.h"

namespace {

using bench::clk;
// The service serves its caller only through an adapter made for it: the
// benchmark's own user (root, in a namespace of the benchmark's own).
const long BENCH_UID = static_cast<long>(getuid());
// A list of routes as a site's relay list brings them, made and taken back
// whole: the scope's checks run for each against the tables as they grow.
constexpr int LIST_ROUTES = 200;
// Routes the user's table holds while single routes come and go: the cost
// of one change must not grow with them (1,000 leaves room for the changing
// route under the cap of 1,024 networks).
constexpr int HELD[] = {20, 200, 1000};
constexpr int HELD_BASE = 30000;   // the held routes' addresses, far from the others
constexpr int SINGLE_ROUTE = 60001;  // the route that comes and goes
constexpr int ABSENT_ROUTE = 60000;  // never made: the query's

MIB_IPFORWARDROW row_for(int i, int index) {
    uint32_t dest = htonl(0xc6120000u + static_cast<uint32_t>(i));  // 198.18.x.y/32
    return MIB_IPFORWARDROW{dest, 0xffffffffu, 0, inet_addr("10.127.128.129"), static_cast<uint32_t>(index), 4, 3,
                            0, 0, 1, ~0u, ~0u, ~0u, ~0u};
}

int call_row(rpc_client* c, uint16_t opnum, int i, int index) {
    rpc_call call;
    call.opnum = opnum;
    call.row = row_for(i, index);
    rpc_reply r{};
    int rc = rpc_client_call(c, call, &r);
    return rc ? rc : r.value;
}

// Microseconds per route query: a delete of a route that is not there, which
// the kernel looks up and refuses.
double query_us(rpc_client* c, int index, long n) {
    auto t0 = clk::now();
    for (long i = 0; i < n; i++) call_row(c, RPC_DELETE_IP_FORWARD_ENTRY, ABSENT_ROUTE, index);
    return bench::since(t0) * 1e6 / double(n);
}

// The same sizes over a socket pair with an echoing thread.
double pingpong_us(long n) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::thread echo([fd = sv[1]] {
        uint8_t req[RPC_HEADER_SIZE + RPC_ROW_SIZE], rep[RPC_REPLY_SIZE] = {};
        for (;;) {
            size_t got = 0;
            while (got < sizeof req) {
                ssize_t k = read(fd, req + got, sizeof req - got);
                if (k <= 0) return;
                got += static_cast<size_t>(k);
            }
            if (write(fd, rep, sizeof rep) != static_cast<ssize_t>(sizeof rep)) return;
        }
    });
    uint8_t req[RPC_HEADER_SIZE + RPC_ROW_SIZE] = {}, rep[RPC_REPLY_SIZE];
    auto t0 = clk::now();
    for (long i = 0; i < n; i++) {
        if (write(sv[0], req, sizeof req) != static_cast<ssize_t>(sizeof req)) break;
        size_t got = 0;
        while (got < sizeof rep) {
            ssize_t k = read(sv[0], rep + got, sizeof rep - got);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
    }
    double us = bench::since(t0) * 1e6 / double(n);
    close(sv[0]);
    echo.join();
    close(sv[1]);
    return us;
}

// Changes per second through the service: n adds, then as many deletes.
double service_changes(rpc_client* c, int index, int n) {
    auto t0 = clk::now();
    for (uint16_t op : {RPC_CREATE_IP_FORWARD_ENTRY, RPC_DELETE_IP_FORWARD_ENTRY})
        for (int i = 0; i < n; i++)
            if (int rc = call_row(c, op, i, index)) {
                std::fprintf(stderr, "svc_rpc: route call failed: %d\n", rc);
                return 0;
            }
    return 2 * n / bench::since(t0);
}

// Microseconds per change of one route made and taken back `pairs` times, as
// a tray changes its list one route at a time; change(add) makes or takes
// back the route (0 or a status).
double single_us(long pairs, const std::function<int(bool add)>& change) {
    auto t0 = clk::now();
    for (long i = 0; i < pairs; i++)
        for (bool add : {true, false})
            if (int rc = change(add)) {
                std::fprintf(stderr, "svc_rpc: route change failed: %d\n", rc);
                return 0;
            }
    return bench::since(t0) * 1e6 / double(2 * pairs);
}

// One change in this process: through the route scope (route_create,
// route_delete), or straight to the kernel (plat_route_change) for the same
// route. Their difference is what the scope's checks cost.
int in_process_change(int i, int index, bool scoped, bool add) {
    MIB_IPFORWARDROW row = row_for(i, index);
    if (scoped) return add ? route_create(&row) : route_delete(&row);
    plat_route4 r{row.dwForwardDest, 32, row.dwForwardNextHop, index, 1, ROUTE_PROTOCOL};
    r.table = route_user_table(BENCH_UID);
    return plat_route_change(add ? PLAT_ROUTE_ADD : PLAT_ROUTE_DELETE, &r);
}

// Microseconds per route of a LIST_ROUTES list made and taken back in this
// process.
double in_process_list_us(int index, bool scoped) {
    auto t0 = clk::now();
    for (bool add : {true, false})
        for (int i = 0; i < LIST_ROUTES; i++)
            if (int rc = in_process_change(i, index, scoped, add)) {
                std::fprintf(stderr, "svc_rpc: route change failed: %d\n", rc);
                return 0;
            }
    return bench::since(t0) * 1e6 / (2 * LIST_ROUTES);
}

// The user's table holding n routes besides, made through the scope as a
// tray makes them (hold), or taken back (!hold).
bool held_routes(int index, int n, bool hold) {
    for (int i = 0; i < n; i++)
        if (int rc = in_process_change(HELD_BASE + i, index, true, hold)) {
            std::fprintf(stderr, "svc_rpc: held route %d: %d\n", i, rc);
            return false;
        }
    return true;
}

// Changes per second, or microseconds per change, of one `ip -batch` run.
double ip_batch_rate(const std::string& batch, long changes) {
    auto t0 = clk::now();
    if (bench::run({"ip", "-batch", batch}) != 0) return 0;
    return double(changes) / bench::since(t0);
}
double ip_batch_us(const std::string& batch, long changes) {
    double rate = ip_batch_rate(batch, changes);
    return rate > 0 ? 1e6 / rate : 0;
}

std::string route_line(const char* verb, int i, const std::string& dev) {
    char line[160];
    std::snprintf(line, sizeof line, "route %s 198.18.%d.%d/32 via 10.127.128.129 dev %s onlink metric 1 proto 70 table %u\n",
                  verb, i / 256, i % 256, dev.c_str(), route_user_table(BENCH_UID));
    return line;
}

std::string write_batch(const std::string& name, const std::string& text) {
    std::string path = "/tmp/fl-svc-bench-" + std::to_string(getpid()) + "-" + name + ".batch";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

// n routes added, then taken back.
std::string list_batch(const std::string& dev, int n) {
    std::string text;
    for (const char* verb : {"add", "del"})
        for (int i = 0; i < n; i++) text += route_line(verb, i, dev);
    return write_batch(std::to_string(n), text);
}

// One route added and taken back, pairs times.
std::string single_batch(const std::string& dev, long pairs) {
    std::string text;
    for (long i = 0; i < pairs; i++) text += route_line("add", SINGLE_ROUTE, dev) + route_line("del", SINGLE_ROUTE, dev);
    return write_batch("single", text);
}

// Takes the tray's place on a connection of its own, which it keeps.
bool take_hold(rpc_client* hold, const std::string& instance) {
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    call.argv = {{true, "tapmgr"}, {true, "hold"}, {true, instance}};
    rpc_reply r{};
    return rpc_client_call(hold, call, &r) == 0 && r.value == TRAY_HOLD_TAKEN;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/fl-svc-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    rpc_server_config cfg;
    cfg.socket_path = dir + "/Fernlock";
    cfg.kept = tray_hold_ready;
    rpc_server* server = nullptr;
    fl_guid guid;
    adapter_error_text err;
    FILE* journal = std::fopen("/dev/null", "w");
    tray_hold_config hold_cfg;
    hold_cfg.out = journal;
    tray_hold_start(hold_cfg);
    route_watch_start(journal);
    if (rpc_server_start(cfg, &server) != 0 || adapter_create("Fernlock Bench", BENCH_UID, &guid, &err) != 0) {
        std::fprintf(stderr, "svc_rpc: set-up failed (%s)\n", err.text);
        return 1;
    }
    {
        auto hold = route_scope_hold();
        std::string why;
        route_adapter_made(adapter_index(guid), BENCH_UID, &why);
    }
    char text[39], dev[16];
    plat_tap_name(guid_to_string(guid, text), dev);
    plat_link_info link;
    plat_link_get(dev, &link);
    int index = link.index;
    rpc_client hold{cfg.socket_path}, client{cfg.socket_path};
    if (!take_hold(&hold, dir)) {
        std::fprintf(stderr, "svc_rpc: the tray's place could not be taken\n");
        return 1;
    }

    const long queries = bench::count(20000, 200), pairs = bench::count(500, 20);
    const int routes = int(bench::count(1000, 50));
    std::string batch = list_batch(dev, routes), list = list_batch(dev, LIST_ROUTES), single = single_batch(dev, pairs);
    query_us(&client, index, queries);  // warm-up

    std::vector<double> q_ours, q_peer, c_ours, c_peer, l_ours, l_peer, s_ours, s_peer;
    constexpr size_t LEVELS = sizeof HELD / sizeof HELD[0];
    std::vector<double> one_ours[LEVELS], one_peer[LEVELS], in_ours[LEVELS], in_peer[LEVELS];
    for (int round = 0; round < bench::rounds(); round++) {
        q_ours.push_back(query_us(&client, index, queries));
        q_peer.push_back(pingpong_us(queries));
        c_ours.push_back(service_changes(&client, index, routes));
        c_peer.push_back(ip_batch_rate(batch, 2 * routes));
        // Milliseconds for the whole list, made and taken back.
        double list_rate = service_changes(&client, index, LIST_ROUTES);
        l_ours.push_back(list_rate > 0 ? 2 * LIST_ROUTES / list_rate * 1000 : 0);
        l_peer.push_back(ip_batch_us(list, 2 * LIST_ROUTES) * 2 * LIST_ROUTES / 1000);
        s_ours.push_back(in_process_list_us(index, true));
        s_peer.push_back(in_process_list_us(index, false));
        for (size_t h = 0; h < LEVELS; h++) {
            if (!held_routes(index, HELD[h], true)) return 1;
            one_ours[h].push_back(single_us(pairs, [&](bool add) {
                return call_row(&client, add ? RPC_CREATE_IP_FORWARD_ENTRY : RPC_DELETE_IP_FORWARD_ENTRY,
                                SINGLE_ROUTE, index);
            }));
            one_peer[h].push_back(ip_batch_us(single, 2 * pairs));
            for (bool scoped : {true, false})
                (scoped ? in_ours : in_peer)[h].push_back(
                    single_us(pairs, [&](bool add) { return in_process_change(SINGLE_ROUTE, index, scoped, add); }));
            if (!held_routes(index, HELD[h], false)) return 1;
        }
    }
    bench::figure("route query round trip", q_ours, "unix ping-pong", q_peer, "us");
    bench::figure("route changes", c_ours, "ip -batch", c_peer, "changes/s", 0);
    bench::figure("a 200-route list made and taken back", l_ours, "one ip -batch", l_peer, "ms");
    bench::figure("a route change in the service, scope included", s_ours, "the kernel's change alone", s_peer, "us");
    for (size_t h = 0; h < LEVELS; h++) {
        std::string beside = " beside " + std::to_string(HELD[h]) + " routes held";
        bench::figure("a single route change through the service" + beside, one_ours[h], "ip -batch", one_peer[h],
                      "us");
        bench::figure("a single route change in the service, scope included" + beside, in_ours[h],
                      "the kernel's change alone", in_peer[h], "us");
    }

    rpc_client_close(&client);
    rpc_client_close(&hold);
    rpc_server_stop(server);
    tray_hold_stop();
    adapter_remove(guid, &err);
    route_watch_stop();
    std::fclose(journal);
    for (const auto& f : {batch, list, single}) unlink(f.c_str());
    rmdir(dir.c_str());
    return 0;
}
