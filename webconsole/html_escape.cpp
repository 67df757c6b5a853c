// The escapers of the page framework, one per place a value can land.
#include "webconsole/html.h"

#include "core/port.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Length of a numeric character reference at p ("&#123;" or "&#x1F;"), else 0.
size_t numeric_reference(const char* p) {
    // Recognises only a complete reference: "&#", an optional x or X, at least one digit, then
    // ';'. For "&#x1F;" the index goes 2, then 3 after the x, scans "1F" to 5, finds ';' there and
    // returns 6.
    if (p[0] != '&' || p[1] != '#') return 0;
    size_t i = 2;
    bool hex = p[i] == 'x' || p[i] == 'X';
    if (hex) i++;
    size_t digits = i;
    while (hex ? isxdigit(static_cast<unsigned char>(p[i])) : isdigit(static_cast<unsigned char>(p[i]))) i++;
    // No digits ("&#;") or no closing semicolon ("&#12 ") means it is not a reference, so the
    // caller treats the '&' as ordinary text.
    if (i == digits || p[i] != ';') return 0;
    return i + 1;
}

// "</xmp" in any letter case ends an xmp element in every browser.
bool xmp_close_at(const char* p) { return p[0] == '<' && p[1] == '/' && strncasecmp(p + 2, "xmp", 3) == 0; }

}  // namespace

void html_text(std::string* out, const char* text) {
    // The port library's escaper, into a memory stream.
    char* buf = nullptr;
    size_t len = 0;
    // The stream grows buf as the escaper writes; when the stream cannot be opened, nothing at all
    // is appended for this text.
    FILE* f = open_memstream(&buf, &len);
    if (!f) return;
    html_escape_fput(f, text, 0);
    fclose(f);
    // After fclose, buf and len hold every escaped byte, and buf is the caller's to free.
    out->append(buf, len);
    free(buf);
}

void html_js_string(std::string* out, const char* text) {
    // A null text appends nothing.
    for (const char* p = text; p && *p; p++) {
        switch (*p) {
        case '\r': *out += "\\r"; break;
        case '\n': *out += "\\n"; break;
        case '\t': *out += "\\t"; break;
        case '\\':
        case '"':
        case '\'':
        case '/':
            *out += '\\';
            *out += *p;
            break;
        // Hex escapes keep the characters themselves out of the output, so a value can never end
        // the script element.
        case '<': *out += "\\x3c"; break;
        case '>': *out += "\\x3e"; break;
        default: *out += *p; break;
        }
    }
}

void html_js_attr(std::string* out, const char* text) {
    std::string js;
    html_js_string(&js, text);
    // The order matches how the browser reads it: attribute references are decoded first, then the
    // script string. A '"' becomes \" here and then has its quote turned into a reference, which
    // the attribute parse turns back into \".
    html_text(out, js.c_str());
}

void html_xmp_text(std::string* out, const char* text) {
    for (const char* p = text; p && *p;) {
        // A reference closes the element, is written as markup so the browser decodes it, and
        // reopens it. "a&#233;b" becomes "a</xmp>&#233;<xmp>b".
        if (size_t ref = numeric_reference(p)) {
            *out += "</xmp>";
            out->append(p, ref);
            *out += "<xmp>";
            p += ref;
        } else if (xmp_close_at(p)) {
            *out += "</xmp>&lt;<xmp>";
            // Only the '<' is consumed. The following "/xmp..." is copied as plain text by later
            // steps, so "</XMP>" becomes "</xmp>&lt;<xmp>/XMP>".
            p++;
        } else {
            *out += *p++;
        }
    }
}

void html_url_escape(std::string* out, const char* text) {
    static const char k_special[] = "\\\"'&+%#=?/";
    for (const char* p = text; p && *p; p++) {
        auto b = static_cast<unsigned char>(*p);
        // Two lower-case hex digits per byte: a blank gives "%20", byte 0xE9 gives "%e9", '/'
        // gives "%2f".
        if (b <= ' ' || b >= 0x80 || strchr(k_special, b)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", b);
            *out += hex;
        } else {
            *out += *p;
        }
    }
}
