// fernlock-core: the device core as a program of its own.
#include "core/device.h"
#include "platform/signals.h"
#include "serverlink/zid.h"
#include "webconsole/session_events.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Before any thread exists: SIGINT/SIGTERM are taken by the signal thread.
    if (plat_signals_start() != 0) {
        fprintf(stderr, "fernlock-core: cannot set up signal handling\n");
        return 1;
    }
    // The run operation is the server link: the device connects to the
    // Keystead server named by the setting Server.
    // The browser session reaches the link through the web console.
    ks_zid_hook_table hooks = {};
    webconsole_install(&hooks);
    serverlink_install(&hooks);
    return core_main_entry(argc, argv);
}
