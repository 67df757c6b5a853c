// The embedded files of the console and the portal's iframe page, and the
// MIME types the server names. Files are found by exact name only, so no
// request can name anything outside this table.
#pragma once
#include <cstddef>
#include <cstdint>

struct web_file {
    const char* name;
    const unsigned char* data;
    uint32_t size;
    uint32_t mime;
};
// Ends with a row whose name is null.
extern const web_file web_files[];
const web_file* web_file_find(const char* name);

enum : uint32_t {
    WEB_MIME_HTML = 0,
    WEB_MIME_TEXT = 1,
    WEB_MIME_GIF = 2,
    WEB_MIME_PNG = 3,
    WEB_MIME_ICON = 4,
    WEB_MIME_BMP = 5,
    WEB_MIME_JPEG = 6,
    WEB_MIME_COUNT = 18,
};
// Any index outside the table reads as plain text.
const char* web_mime_text(uint32_t index);
// MIME index of a logo by the text after the last '.' of its name (case
// matters); 1 for anything unknown.
uint32_t web_logo_mime(const char* file_name);

// The modification time of every embedded file.
#define WEB_FILE_TIME "Wed, 19 Dec 2018 02:12:23 GMT"
