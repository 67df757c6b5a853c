/*
 * Runs the tray's Options and About pop-ups and adds "<local>" to the user's proxy overrides.
 * Options shows the stored port and checks the typed text with com_port_text_problem. A refused
 * text is shown again until it passes or the user cancels. A passing text goes to
 * com_port_name_set, which stores and commits it, then calls the setup callback with its number.
 * proxy_override_local reads the UTF-16LE registry value as UTF-8, appends the entry and writes it
 * back as UTF-16LE.
 */
#include "tray/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/conf.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/popup.h"
#include "platform/registry.h"

namespace {
constexpr unsigned COM_TEXT_MAX = 15;
constexpr char INTERNET_SETTINGS[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr char PROXY_OVERRIDE[] = "ProxyOverride";
constexpr char LOCAL[] = "<local>";

// A REG_SZ value's UTF-16LE bytes as UTF-8, without trailing NULs.
std::string utf8_of(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> z = data;
    // Two zero bytes make the UTF-16 text end in a NUL even when the stored value has none. A
    // two-byte unit becomes at most three UTF-8 bytes, so twice the size plus one fits.
    z.resize(z.size() + 2, 0);
    std::vector<char> out(z.size() * 2 + 1);
    charset_convert(z.data(), out.data(), out.size(), CHARSET_UTF16LE, CHARSET_UTF8);
    return out.data();
}
std::vector<uint8_t> utf16_of(const std::string& text) {
    std::vector<uint8_t> out(text.size() * 4 + 2);
    int n = charset_convert(text.c_str(), out.data(), out.size(), CHARSET_UTF8, CHARSET_UTF16LE);
    out.resize(size_t(n) + 2);  // with the terminating NUL
    return out;
}
}  // namespace

void tray_about_dialog() {
    int via;
    std::string text = std::string("Fernlock Client ") + TRAY_VERSION + "\nRemote access to devices at your sites.";
    plat_popup_message("About Fernlock", text.c_str(), PLAT_POPUP_OK, &via);
}

std::string com_port_text_problem(const char* text) {
    std::string t(text);
    size_t first = t.find_first_not_of(" \t"), last = t.find_last_not_of(" \t");
    t = first == std::string::npos ? "" : t.substr(first, last - first + 1);
    if (t.empty()) return "";
    // " com12 " is trimmed to "com12", giving digits "12". "COM" alone is not longer than three,
    // so it stays "COM" and is refused. "0004" has four digits and is refused.
    std::string digits = t.size() > 3 && strncasecmp(t.c_str(), "COM", 3) == 0 ? t.substr(3) : t;
    bool number = !digits.empty() && digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string::npos;
    int value = number ? std::atoi(digits.c_str()) : 0;
    if (number && value >= COM_PORT_FIRST && value <= COM_PORT_LAST) return "";
    // The quoted text is cut to 15 characters so a long entry cannot swell the message.
    return "\"" + t.substr(0, COM_TEXT_MAX) + "\" is not a COM port number.\nEnter a number from " +
           std::to_string(COM_PORT_FIRST) + " to " + std::to_string(COM_PORT_LAST) +
           ", such as 4 or COM4, or leave the field empty to let Fernlock choose.";
}

void tray_options_dialog(com_port_setup_fn setup) {
    const char* stored = conf_get(CONF_COMPORT);
    std::string shown = stored ? stored : "";
    for (;;) {
        // The 16-byte buffer lets at most 15 typed characters reach the check.
        char text[COM_TEXT_MAX + 1] = "";
        int via;
        if (!plat_popup_entry("Options", "COM port", shown.c_str(), text, sizeof text, &via)) return;
        std::string problem = com_port_text_problem(text);
        // An empty text passes and is stored empty.
        if (problem.empty()) return com_port_name_set(text, setup);
        // Asked again with the text as typed, so that it can be mended.
        if (!plat_popup_message("Options", problem.c_str(), PLAT_POPUP_OK, &via)) return;
        shown = text;
    }
}

void com_port_name_set(const char* text, com_port_setup_fn setup) {
    std::string t(text, strnlen(text, COM_TEXT_MAX));
    size_t digit = t.find_first_of("0123456789");
    // "COM4" keeps "4". Text without a digit becomes "", and atoi then gives 0.
    t = digit == std::string::npos ? "" : t.substr(digit);
    conf_set(CONF_COMPORT, t.c_str());
    conf_commit();
    int number = std::atoi(t.c_str());
    log_debug("COM port set to \"%s\"", t.c_str());
    if (setup) setup(number);
}

int proxy_override_local() {
    plat_reg_key* key = nullptr;
    // When the key cannot be opened for reading and writing, nothing is changed.
    if (plat_reg_open(PLAT_HKCU, INTERNET_SETTINGS, PLAT_REG_READ | PLAT_REG_WRITE, &key) != 0) return 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    std::string value;
    if (plat_reg_get_value(PLAT_HKCU, INTERNET_SETTINGS, PROXY_OVERRIDE, &type, &data) == 0)
        value = utf8_of(data);
    int changed = 0;
    // "*.lan;<local>" is left as it is. "*.lan" becomes "*.lan;<local>", and an empty or
    // unreadable value becomes just "<local>".
    if (value.find(LOCAL) == std::string::npos) {
        value += value.empty() ? LOCAL : std::string(";") + LOCAL;
        std::vector<uint8_t> w = utf16_of(value);
        changed = plat_reg_set(key, PROXY_OVERRIDE, PLAT_REG_SZ, w.data(), uint32_t(w.size())) == 0;
    }
    plat_reg_close(key);
    return changed;
}
