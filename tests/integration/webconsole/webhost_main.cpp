// webhost PORT [DEBUG [ITEM=VALUE...]]: the local web server and the WSS
// thread on 127.0.0.1:PORT without the server link, logging to stderr, until
// SIGTERM or SIGINT, with this host's device record and the settings given.
// Prints "ready PORT" once the listener is up.
#include "core/conf.h"
#include "core/device.h"
#include "core/host.h"
#include "core/record.h"
#include "core/ioloop.h"
#include "core/log.h"
#include "platform/signals.h"
#include "serverlink/statusline.h"
#include "webconsole/web.h"
#include "webconsole/wss.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: webhost PORT [DEBUG]\n");
        return 2;
    }
    if (plat_signals_start() != 0) return 1;
    plat_signals_set_handler([](int) { ios_raise_signal(15); });
    log_debug_level = argc > 2 ? atoi(argv[2]) : 7;
    log_console_echo = 100;
    unsigned port = unsigned(atoi(argv[1]));
    // The console pages read the settings and the RAM log; FL_TEST_LOGO
    // ("ext:bytes", or "ext:@file" for an image) stands in for a logo sent by
    // the server.
    ramlog_init(nullptr, 0);
    conf_init(argc > 3 ? argv + 3 : nullptr);
    static device_record record = {};
    host_vendor_init(&record);
    host_platform_init(&record);
    record.vendor.platform_text = CORE_PLATFORM_TEXT;
    core_record_install(&record);
    if (const char* logo = getenv("FL_TEST_LOGO")) {
        std::string spec = logo;
        size_t colon = spec.find(':');
        std::string image = colon == std::string::npos ? "" : spec.substr(colon + 1);
        if (!image.empty() && image[0] == '@') {
            std::ifstream f(image.substr(1), std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        if (colon != std::string::npos)
            logo_set(spec.substr(0, colon).c_str(), 1545185543u, image.data(), image.size());
    }
    // FL_TEST_STATUS ("address signs") stands in for a link's status line:
    // the signs from the connection sign on, '?' leaving one as it is.
    if (const char* status = getenv("FL_TEST_STATUS")) {
        std::string spec = status;
        size_t blank = spec.find(' ');
        status_line_set(spec.substr(0, blank).c_str(), 443, "LAN");
        for (size_t i = blank == std::string::npos ? spec.size() : blank + 1, at = 2; i < spec.size(); i++, at++)
            if (spec[i] != '?') status_line_put_chars(int(at), spec[i], 0);
    }
    // FL_WEB_MAX_CONNS, FL_WEB_REQUEST_MS and FL_WEB_THREAD_IDLE_MS set the
    // serving bounds low for the flood tests.
    auto limit = [](const char* name) { return getenv(name) ? unsigned(atoi(getenv(name))) : 0u; };
    web_server_limits(limit("FL_WEB_MAX_CONNS"), limit("FL_WEB_REQUEST_MS"), limit("FL_WEB_THREAD_IDLE_MS"));
    if (wss_thread_start(port) != 0) return 1;
    printf("ready %u\n", web_server_port());
    fflush(stdout);
    ios_run_until_terminate(1000);
    wss_thread_stop();
    web_server_shutdown();
    return 0;
}
