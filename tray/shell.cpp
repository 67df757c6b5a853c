/*
 * Turns the tray's command line into option flags and into the device core's arguments, and
 * composes the tray icon, tooltip and notification text from the shared flags and the session
 * texts. tray_status_compose takes the first problem that holds, in a fixed order; otherwise it
 * builds the tooltip from the serial and USB lines, each cut to the tooltip's 127 bytes.
 */
#include "tray/shell.h"

#include <strings.h>

#include <string>

#include "tray/icon.h"
#include "tray/service_client.h"

namespace {
// Ordered as tray_option, so an index that option_of returns is also the flag's index.
const char* const option_names[OPT_COUNT] = {"start", "stop", "install", "remove", "exit", "browse"};
constexpr char PRODUCT[] = "Fernlock";
constexpr size_t TOOLTIP_LIMIT = 127;
constexpr char ADAPTER_LOST[] = "the adapter was disabled or removed";

// Truncates by bytes to the tooltip limit; shorter text passes unchanged.
std::string cut(std::string s) {
    if (s.size() > TOOLTIP_LIMIT) s.resize(TOOLTIP_LIMIT);
    return s;
}

// The entry's text after its first two blank-separated words.
std::string after_two_words(const std::string& entry) {
    size_t at = 0;
    for (int word = 0; word < 2; word++) {
        at = entry.find_first_not_of(' ', at);
        at = at == std::string::npos ? entry.size() : entry.find(' ', at);
        if (at == std::string::npos) return "";
    }
    at = entry.find_first_not_of(' ', at);
    return at == std::string::npos ? "" : entry.substr(at);
}
}  // namespace

namespace {
// The option a word of the leading run of dashed words sets, or -1.
int option_of(const char* word) {
    for (int i = 0; i < OPT_COUNT; i++) {
        size_t n = std::char_traits<char>::length(option_names[i]);
        // word + 1 skips the dash, and only the name's length is compared, so a longer word still
        // matches and the first name in table order wins.
        if (strncasecmp(word + 1, option_names[i], n) == 0) return i;
    }
    return -1;
}
}  // namespace

void tray_parse_options(int argc, char** argv, bool flags[OPT_COUNT]) {
    for (int i = 0; i < OPT_COUNT; i++) flags[i] = false;
    for (int a = 1; a < argc && argv[a][0] == '-'; a++)
        if (int o = option_of(argv[a]); o >= 0) flags[o] = true;
}

std::vector<char*> tray_core_arguments(int argc, char** argv) {
    std::vector<char*> out;
    int a = 0;
    if (argc > 0) out.push_back(argv[a++]);
    // Within the leading dashed run, only words that set an option are dropped and unknown ones
    // stay. From the first undashed word on, everything passes: "prog -start -v x -stop" gives
    // "prog -v x -stop".
    for (; a < argc && argv[a][0] == '-'; a++)
        if (option_of(argv[a]) < 0) out.push_back(argv[a]);
    for (; a < argc; a++) out.push_back(argv[a]);
    // The terminating null lets the vector's data be passed on as an argv array.
    out.push_back(nullptr);
    return out;
}

tray_status tray_status_compose(const tray_shared& shared, bool adapter_error, const std::string& serial,
                                const std::string& usbip, const std::string& problem, const std::string& detail,
                                const std::string& adapter_problem) {
    const std::string product = PRODUCT;
    // Checked in order of precedence: the first case that holds decides icon, tooltip and balloon,
    // so a missing service hides an adapter error or a taken port.
    if (shared.service_down && shared.service_denied)
        return {TRAY_ICON_ERROR, cut(product + "\n" + TRAY_SERVICE_DENIED), TRAY_SERVICE_DENIED};
    if (shared.service_down)
        return {TRAY_ICON_ERROR, product + " service not running", "Fernlock service not running"};
    // The error alone tells the user nothing to do: its cause goes with it.
    if (adapter_error) {
        std::string why = adapter_problem.empty() ? ADAPTER_LOST : adapter_problem;
        return {TRAY_ICON_ERROR, cut(product + " Adapter error\n" + why), "Fernlock Adapter error: " + why};
    }
    if (shared.web_port_taken) {
        std::string text = "web console not served: 127.0.0.1:" + std::to_string(shared.web_port.load()) +
                           " is in use by another program";
        return {TRAY_ICON_ERROR, cut(product + "\n" + text), text};
    }
    if (!problem.empty()) return {TRAY_ICON_ERROR, cut(product + "\n" + problem), detail.empty() ? problem : detail};
    // Connected wins over connecting, and with no problem there is no balloon.
    int icon = shared.connected ? TRAY_ICON_CONNECTED : shared.connecting ? TRAY_ICON_CONNECTING : TRAY_ICON_NORMAL;
    std::string state = shared.connected ? " Connected" : shared.connecting ? " Connecting" : "";
    return {icon, cut(product + state + tray_serial_line(serial) + tray_usb_line(usbip)), ""};
}

std::string tray_serial_line(const std::string& serial) {
    size_t colon = serial.find(':'), bracket = serial.find('[');
    if (colon == std::string::npos || bracket == std::string::npos) return "";
    std::string line = "\n";
    // Drops the text between the colon and the bracket: "COM3: open [lab]" gives "\nCOM3: [lab]".
    line.append(serial, 0, colon + 1).append(" ").append(serial, bracket, std::string::npos);
    return cut(line);
}

// An entry's name runs to the ']' that ends the text or comes before ';', so
// a name may itself hold ';'.
std::string tray_usb_line(const std::string& usbip) {
    std::string line;
    const char* prefix = "\nUSB:";
    for (size_t start = 0; start < usbip.size();) {
        size_t end = usbip.find("];", start);
        // end lands just past the ']', so the entry keeps its bracket and start = end + 1 skips
        // the ';'. "a 1-1 [K;A];b 2-1 [P]" gives "\nUSB: [K;A] [P]", with the prefix only before
        // the first name.
        end = end == std::string::npos ? usbip.size() : end + 1;
        std::string name = after_two_words(usbip.substr(start, end - start));
        if (!name.empty()) {
            line += std::string(prefix) + " " + name;
            prefix = "";
        }
        start = end + 1;
    }
    return cut(line);
}
