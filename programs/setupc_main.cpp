// setupc: the virtual serial port pair's setup tool, run by FernlockSvc for
// its callers (service/com_pair.h).
#include <cstdio>
#include <cstring>

#include "service/com_pair.h"
#include "service/service.h"

// Only a first argument starting with a dash is handled here. Help and version exit 0, and any
// other option exits 2. Everything else, including no arguments at all, goes to setupc_main with
// the full argv.
int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == '-') {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::printf("usage: setupc COMMAND [ARG...]\n"
                        "The serial port pair's setup tool; FernlockSvc runs it for its callers.\n"
                        "  preinstall, update                 nothing to do\n"
                        "  install <pair> PortName=COM#|COM<n>[,...] [...]\n"
                        "  change CNCA<pair> RealPortName=COM<n>[,...]\n"
                        "  list                               one \"CNCA<pair> PortName=COM<n>\" line per pair\n"
                        "Exit codes: 0 done, 87 an unknown command or argument, others from the store.\n");
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("setupc %s\n", SERVICE_VERSION);
            return 0;
        }
        // This 2 differs from the 87 the help text lists, which setupc_main gives for unknown
        // commands and arguments.
        std::fprintf(stderr, "setupc: unknown option %s (--help lists the commands)\n", argv[1]);
        return 2;
    }
    return setupc_main(argc, argv);
}
