// pac_fetch_tool URL...: fetches each PAC file with the link's own fetcher
// and prints the proxies it names, "proxy <host:port>" a line, then "end"
// after each file ("refused" when the fetch could not start).
#include <cstdio>
#include <string>
#include <vector>

#include "core/ioloop.h"
#include "platform/clock.h"
#include "serverlink/proxy_pac.h"

namespace {

int print_proxy(const char* proxy) {
    printf("proxy %s\n", proxy);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (proxy_pac_fetch(std::vector<std::string>{argv[i]}, print_proxy, false) != 0) {
            printf("refused\n");
            continue;
        }
        uint64_t until = plat_tick_ms() + 2 * PAC_SECONDS * 1000;
        while (pac_fetch_running() && plat_tick_ms() < until) {
            uint32_t sig = 0;
            ios_poll(100000, &sig);
            pac_fetch_service();
        }
        proxy_pac_free();
        printf("end\n");
        fflush(stdout);
    }
    return 0;
}
