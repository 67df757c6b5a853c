#include "tray/shell.h"

#include <strings.h>

#include <string>

#include "tray/icon.h"

namespace {
const char* const option_names[OPT_COUNT] = {"start", "stop", "install", "remove", "exit", "browse"};
constexpr char PRODUCT[] = "Fernlock";
}  // namespace

void tray_parse_options(int argc, char** argv, bool flags[OPT_COUNT]) {
    for (int i = 0; i < OPT_COUNT; i++) flags[i] = false;
    for (int a = 1; a < argc && argv[a][0] == '-'; a++) {
        const char* word = argv[a] + 1;
        for (int i = 0; i < OPT_COUNT; i++) {
            size_t n = std::char_traits<char>::length(option_names[i]);
            if (strncasecmp(word, option_names[i], n) == 0) {
                flags[i] = true;
                break;
            }
        }
    }
}

tray_status tray_status_compose(const tray_shared& shared, bool adapter_error) {
    if (shared.service_down)
        return {TRAY_ICON_ERROR, std::string(PRODUCT) + " service not running", "Fernlock service not running"};
    if (adapter_error) return {TRAY_ICON_ERROR, std::string(PRODUCT) + " Adapter error", "Fernlock Adapter error"};
    return {TRAY_ICON_NORMAL, std::string(PRODUCT) + (shared.connected ? " Connected" : ""), ""};
}
