// fernlock-core: the device core as a program of its own.
#include "core/device.h"
#include "platform/signals.h"
#include "serverlink/zid.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Before any thread exists: SIGINT/SIGTERM are taken by the signal thread.
    if (plat_signals_start() != 0) {
        fprintf(stderr, "fernlock-core: cannot set up signal handling\n");
        return 1;
    }
    // The run operation is the server link: the device connects to the
    // Keystead server named by the setting Server.
    serverlink_install();
    return core_main_entry(argc, argv);
}
