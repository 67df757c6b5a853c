/*
 * Feeds parse_opt argument lists behind a program name and compares the chosen action, the
 * operands, the -D and -c flags and the unknown option names it gathers. The table covers options
 * before, after and between operands, and bundled short flags. A mode with the wrong number of
 * operands, or two modes at once, falls back to usage, and "--" ends option parsing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tapcord/options.h"

namespace {
struct option_case {
    std::vector<const char*> args;  // after the program name
    tapcord_action action;
    std::vector<std::string> operands;
    bool debug, capture;
    // Names as given without their dashes, e.g. "x" for -x and "bogus" for --bogus.
    std::vector<std::string> unknown;
};

// An unknown option leaves a valid mode standing but on its own yields usage; -d takes any number
// of operands, even none, while -a needs two and -s one.
const option_case CASES[] = {
    {{"-a", "192.0.2.1", "{G}"}, TAPCORD_ATTACH, {"192.0.2.1", "{G}"}, false, false, {}},
    {{"--attach", "h:5000", "{G}", "-D", "-c"}, TAPCORD_ATTACH, {"h:5000", "{G}"}, true, true, {}},
    {{"h", "-cDa", "{G}"}, TAPCORD_ATTACH, {"h", "{G}"}, true, true, {}},
    {{"-a", "h"}, TAPCORD_USAGE, {"h"}, false, false, {}},
    {{"-a", "-s", "h", "{G}"}, TAPCORD_USAGE, {"h", "{G}"}, false, false, {}},
    {{}, TAPCORD_USAGE, {}, false, false, {}},
    {{"h", "{G}"}, TAPCORD_USAGE, {"h", "{G}"}, false, false, {}},
    {{"-s", "{G}"}, TAPCORD_SERVER, {"{G}"}, false, false, {}},
    {{"-s", "{G}", "{H}"}, TAPCORD_USAGE, {"{G}", "{H}"}, false, false, {}},
    {{"-d", "{G}", "{H}", "{I}"}, TAPCORD_DETACH, {"{G}", "{H}", "{I}"}, false, false, {}},
    {{"-d"}, TAPCORD_DETACH, {}, false, false, {}},
    {{"-v"}, TAPCORD_VERSION, {}, false, false, {}},
    {{"--version", "-D"}, TAPCORD_VERSION, {}, true, false, {}},
    {{"-v", "-a", "h", "{G}"}, TAPCORD_USAGE, {"h", "{G}"}, false, false, {}},
    {{"-h", "-s", "{G}"}, TAPCORD_USAGE, {"{G}"}, false, false, {}},
    {{"-S", "-s", "{G}"}, TAPCORD_SERVER, {"{G}"}, false, false, {}},
    {{"-x", "-s", "{G}", "--bogus"}, TAPCORD_SERVER, {"{G}"}, false, false, {"x", "bogus"}},
    {{"-x"}, TAPCORD_USAGE, {}, false, false, {"x"}},
    {{"-s", "--", "-{G}"}, TAPCORD_SERVER, {"-{G}"}, false, false, {}},
};

TEST(TapcordOptions, ModeOperandsAndFlags) {
    for (const auto& c : CASES) {
        std::vector<const char*> argv = {"./tapcord"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (auto* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        tapcord_options o = parse_opt(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(o.action, c.action);
        EXPECT_EQ(o.operands, c.operands);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.capture, c.capture);
        EXPECT_EQ(o.unknown, c.unknown);
    }
}
}  // namespace
