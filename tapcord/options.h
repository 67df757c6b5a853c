// tapcord's command line. Short options "asdvhDSc" and their long names, with
// operands anywhere ("--" ends the options):
//   -a, --attach host[:port] GUID   forward between the adapter and a peer we connect to
//   -s, --server GUID               forward between the adapter and peers that connect to us
//   -d, --detach GUID...            stop the tools running for these adapters
//   -v, --version, -h, --help, -D/--debug, -S/--syslog (no effect), -c/--capture
// The first mode option chooses the mode; a second one, -h, no option at all
// or a wrong number of operands give the usage text; -v gives the version
// unless a mode option is given too.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

enum tapcord_action { TAPCORD_USAGE, TAPCORD_VERSION, TAPCORD_ATTACH, TAPCORD_SERVER, TAPCORD_DETACH };

struct tapcord_options {
    tapcord_action action = TAPCORD_USAGE;
    std::vector<std::string> operands;
    bool debug = false;
    bool syslog = false;
    bool capture = false;
    std::vector<std::string> unknown;  // rejected options, without their dashes
};

tapcord_options parse_opt(int argc, const char* const* argv);

extern const char TAPCORD_VERSION_TEXT[];
// The exit code of a command line with an unknown option or a bad port.
constexpr int TAPCORD_EXIT_USAGE = 2;
void tapcord_print_usage(std::FILE* out, const char* program);
