// Lookups over the embedded file, MIME and logo-extension tables.
#include "webconsole/web_files.h"

#include <cstring>

namespace {

// Indexed by the WEB_MIME_* values, so its order must follow that enum; several indexes name the
// same type.
const char* const k_mime[WEB_MIME_COUNT] = {
    "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/gif",
    "image/png", "image/x-icon", "image/bmp",
    "image/jpeg", "application/x-javascript", "text/css",
    "text/html; charset=utf-8", "application/zip", "application/octet-stream",
    "application/octet-stream", "application/octet-stream", "application/x-oleobject",
    "application/java-archive", "application/pdf", "text/html; charset=utf-8",
};

struct logo_ext {
    const char* ext;
    uint32_t mime;
};
// Matched with strcmp, so case matters: "PNG" finds no row.
const logo_ext k_logo_mime[] = {
    {"gif", WEB_MIME_GIF}, {"jpg", WEB_MIME_JPEG}, {"jpeg", WEB_MIME_JPEG},
    {"png", WEB_MIME_PNG}, {"bmp", WEB_MIME_BMP},  {"ico", WEB_MIME_ICON},
};

}  // namespace

const web_file* web_file_find(const char* name) {
    // A linear scan with exact comparison, stopping at the row whose name is null.
    for (const web_file* f = web_files; f->name; f++)
        if (strcmp(f->name, name) == 0) return f;
    return nullptr;
}

// An index at or beyond WEB_MIME_COUNT reads the plain-text row instead of past the table.
const char* web_mime_text(uint32_t index) { return k_mime[index < WEB_MIME_COUNT ? index : WEB_MIME_TEXT]; }

uint32_t web_logo_mime(const char* file_name) {
    const char* dot = strrchr(file_name, '.');
    // Without a dot the whole name is compared, so "png" alone matches; "logo.tar.gif" compares
    // only "gif".
    const char* ext = dot ? dot + 1 : file_name;
    for (const logo_ext& row : k_logo_mime)
        if (strcmp(row.ext, ext) == 0) return row.mime;
    return WEB_MIME_TEXT;
}
