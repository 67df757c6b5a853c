// What the console's traces may show of browser texts and requests.
#include "webconsole/log_mask.h"

#include "webconsole/cgi.h"

#include <cstring>
#include <strings.h>

namespace {

// Hides the fields of a tab-separated text whose index matches.
std::string mask_fields(const std::string& text, bool (*secret)(size_t index)) {
    // Builds the copy one field at a time. A text without tabs is a single field with index 0.
    // With setup_password, "a\tb\t\tpw" becomes "a\tb\t\t****", because index 3 is hidden. An
    // empty secret field stays empty, so the log still shows that it was blank.
    std::string out;
    size_t index = 0;
    for (size_t at = 0;; index++) {
        size_t tab = text.find('\t', at);
        std::string field = text.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
        out += secret(index) && !field.empty() ? std::string(LOG_MASK) : field;
        // The last field has no tab after it, and breaking here keeps the output from gaining a
        // trailing tab.
        if (tab == std::string::npos) break;
        out += '\t';
        at = tab + 1;
    }
    return out;
}

// Hides indices 3, 7, 11 and so on, which is the fourth field of each group of four.
bool setup_password(size_t index) { return index % 4 == 3; }
// Only the fifth field, index 4, counted from the start of the tab-separated part, is hidden.
bool viewer_password(size_t index) { return index == 4; }

}  // namespace

std::string log_mask_browser_text(const char* text, size_t len) {
    std::string t(text, len);
    size_t semi = t.find(';');
    // An empty text or one with no ';' is returned unchanged, as is any message whose first letter
    // is not 'C', 'P' or 'J'.
    if (t.empty() || semi == std::string::npos) return t;
    std::string head = t.substr(0, semi + 1), rest = t.substr(semi + 1);
    switch (t[0]) {
    case 'C':
        // Everything after the first ';' is replaced, so "C12;anything" logs as "C12;****".
        return head + LOG_MASK;
    case 'P':
        return head + mask_fields(rest, setup_password);
    case 'J': {
        // host ";" port ";" service, then tab-separated server, path, user, password
        size_t port = rest.find(';');
        // Needs two more ';' after the head; if either is missing, the whole message is returned
        // unmasked.
        size_t service = port == std::string::npos ? port : rest.find(';', port + 1);
        if (service == std::string::npos) return t;
        return head + rest.substr(0, service + 1) + mask_fields(rest.substr(service + 1), viewer_password);
    }
    default:
        return t;
    }
}

std::string log_mask_sent_text(const char* text, size_t len) {
    std::string t(text, len);
    if (t.compare(0, 3, "V1;") != 0) return t;
    size_t slash = t.find('/'), end = t.find(';', 3);
    // With no '/', no further ';', or a '/' that lies after that ';', the text is kept as it is.
    if (slash == std::string::npos || end == std::string::npos || slash > end) return t;
    return t.substr(0, slash + 1) + LOG_MASK + t.substr(end);
}

bool log_secret_name(const char* name, size_t len) {
    // Every leading "___" group is stripped, so "___item_1_13" is checked as "item_1_13".
    while (len >= 3 && strncmp(name, "___", 3) == 0) {
        name += 3;
        len -= 3;
    }
    static const char* const k_names[] = {"@@", "cp", "item_1_13", "orig_1_13"};
    // These names must match exactly and case-sensitively.
    for (const char* n : k_names)
        if (len == strlen(n) && memcmp(name, n, len) == 0) return true;
    // The text "pass" in any letter case and at any position marks the name as secret.
    for (size_t i = 0; i + 4 <= len; i++)
        if (strncasecmp(name + i, "pass", 4) == 0) return true;
    return false;
}

std::string log_mask_query(const char* text, size_t len) {
    std::string out;
    size_t i = 0;
    // Example: "a=1&cp=x y" becomes "a=1&cp=**** y", and an item without '=' is copied whole.
    while (i < len) {
        // One "name=value" item, ended by '&', '?', a blank or the end.
        size_t end = i;
        while (end < len && text[end] != '&' && text[end] != '?' && text[end] != ' ') end++;
        // memchr searches only within this item, so an '=' in a later item is not found.
        const char* eq = static_cast<const char*>(memchr(text + i, '=', end - i));
        if (eq) {
            size_t name_len = size_t(eq - (text + i));
            // The name as sent: "%40%40" is the nonce too.
            std::string name(text + i, name_len);
            // The name is decoded in a copy. The name written to the output below is the undecoded
            // original.
            cgi_url_decode(name.data());
            bool secret = log_secret_name(name.c_str(), strlen(name.c_str()));
            out.append(text + i, name_len + 1);
            if (secret) out += LOG_MASK;
            else out.append(eq + 1, size_t(text + end - eq - 1));
        } else {
            out.append(text + i, end - i);
        }
        // The separator is copied back unchanged. i then moves past it, and when end equals len
        // the loop stops.
        if (end < len) out += text[end];
        i = end + 1;
    }
    return out;
}

std::string log_mask_page(const char* text, size_t len) {
    std::string t(text, len);
    const char* nonce = session_nonce();
    // Every occurrence of the nonce is replaced, with each search starting again from the
    // beginning of the text.
    for (size_t at; (at = t.find(nonce)) != std::string::npos;) t.replace(at, strlen(nonce), LOG_MASK);
    return t;
}
