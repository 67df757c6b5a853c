// The tray's route manager keeping the kernel's table in line with its route
// list through the running FernlockSvc ($FL_RUN_DIR/Fernlock): the time from
// a change of the list (N routes added, then all removed) until route_sync
// has the kernel's table matching, next to `ip -batch` making the same
// changes. Run inside a namespace by bench/tray_routes.sh.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "platform/netlink.h"
#include "tray/routes.h"

namespace {

using bench::clk;

uint32_t route_at(int i) { return htonl(0xc6120000u | uint32_t(i) << 8); }  // 198.18.i.0

int listed_in_kernel() {
    FILE* f = popen("ip -4 route show proto 70 | grep -c '^198\\.18\\.'", "r");
    int n = 0;
    if (f) {
        if (std::fscanf(f, "%d", &n) != 1) n = -1;
        pclose(f);
    }
    return n;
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
    if (listed_in_kernel() != (add ? n : 0)) {
        std::fprintf(stderr, "tray_routes: the kernel's table does not match the list\n");
        std::exit(1);
    }
    return ms;
}

double peer(const std::string& batch) {
    auto t0 = clk::now();
    if (std::system(("ip -batch " + batch).c_str()) != 0) return 0;
    return bench::since(t0) * 1000;
}

std::string write_batch(const char* verb, const std::string& dev, int n) {
    std::string path = "/tmp/fl-tray-bench-" + std::to_string(getpid()) + "-" + verb;
    FILE* f = std::fopen(path.c_str(), "w");
    for (int i = 0; i < n; i++)
        std::fprintf(f, "route %s 198.18.%d.0/24 via 10.127.128.129 dev %s onlink metric 1 proto 70\n", verb, i,
                     dev.c_str());
    std::fclose(f);
    return path;
}

}  // namespace

int main() {
    const int n = int(bench::count(200, 20));
    tray_shared shared;
    svc_client svc;
    vm_route_list list;
    route_manager m;
    list.lan_addr = inet_addr("10.127.128.129");
    list.lan_mask = inet_addr("255.255.255.224");
    svc_client_init(&svc, &shared, svc_socket_path());
    svc.out = std::fopen("/dev/null", "w");
    route_manager_init(&m, &svc, &list, false);
    route_sync(&m, htonl(TRAY_GATEWAY), false);
    plat_link_info link;
    int index = tray_adapter_index(TRAY_ADAPTER_NAME);
    if (!index || plat_link_by_index(index, &link) != 0 || shared.service_down) {
        std::fprintf(stderr, "tray_routes: no service or no adapter\n");
        return 1;
    }
    std::string add = write_batch("add", link.name, n), del = write_batch("del", link.name, n);
    // Each side takes its routes away again before the other adds them.
    auto r = bench::alternate({[&] { return ours(&m, &list, n, true); }, [&] { return ours(&m, &list, n, false); },
                               [&] { return peer(add); }, [&] { return peer(del); }});
    std::string what = " (" + std::to_string(n) + " routes)";
    bench::figure("route list change, added" + what, r[0], "ip -batch", r[2], "ms");
    bench::figure("route list change, removed" + what, r[1], "ip -batch", r[3], "ms");
    route_manager_destroy(&m);
    svc_client_close(&svc);
    std::remove(add.c_str());
    std::remove(del.c_str());
    return 0;
}
