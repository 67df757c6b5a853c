// webhost PORT [DEBUG]: the local web server and the WSS thread on
// 127.0.0.1:PORT without the server link, logging to stderr, until SIGTERM or
// SIGINT. Prints "ready PORT" once the listener is up.
#include "core/ioloop.h"
#include "core/log.h"
#include "platform/signals.h"
#include "webconsole/web.h"
#include "webconsole/wss.h"

#include <cstdio>
#include <cstdlib>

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
    if (wss_thread_start(port) != 0) return 1;
    printf("ready %u\n", web_server_port());
    fflush(stdout);
    ios_run_until_terminate(1000);
    wss_thread_stop();
    web_server_shutdown();
    return 0;
}
