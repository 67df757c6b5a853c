// multipart/form-data bodies. Delimiter searches are bounded by the body's
// length, since file data may hold NUL bytes.
#include "webconsole/cgi.h"

#include "core/log.h"

#include <cstring>
#include <strings.h>

namespace {

struct body_reader {
    char* p;
    size_t end;

    // Both checks compare n against end - at rather than at + n against end, so the test cannot
    // overflow; find returns end as its "not found" value.
    bool starts(size_t at, const char* text, size_t n) const { return at <= end && n <= end - at && memcmp(p + at, text, n) == 0; }
    size_t find(size_t at, const char* text, size_t n) const {
        for (; at <= end && n <= end - at; at++)
            if (memcmp(p + at, text, n) == 0) return at;
        return end;
    }
};

// The boundary value of the Content-Type, one pair of quotes removed.
bool boundary_of(const char* content_type, char* out, size_t size) {
    const char* p = content_type;
    while (*p) {
        p += strspn(p, " ,;\r\n");
        size_t n = strcspn(p, " ,;\r\n");
        // The Content-Type is split at blanks, commas and semicolons; the parameter name is
        // matched case-insensitively, and a value that would not fit the buffer with its NUL (over
        // 127 bytes here) refuses the body.
        if (n > 9 && strncasecmp(p, "boundary=", 9) == 0) {
            const char* v = p + 9;
            size_t vn = n - 9;
            if (vn >= 2 && v[0] == '"' && v[vn - 1] == '"') {
                v++;
                vn -= 2;
            }
            if (vn == 0 || vn + 1 > size) return false;
            memcpy(out, v, vn);
            out[vn] = 0;
            return true;
        }
        p += n;
    }
    return false;
}

// Name and file name from a Content-Disposition text (cut in place).
void disposition_fields(char* text, char** name, char** file_name) {
    char* save = nullptr;
    // Pieces without '=', such as "form-data", are skipped; a quoted value loses its closing quote
    // to a NUL and its opening quote by moving the pointer.
    for (char* piece = strtok_r(text, ",;", &save); piece; piece = strtok_r(nullptr, ",;", &save)) {
        while (*piece == ' ') piece++;
        char* eq = strchr(piece, '=');
        if (!eq) continue;
        *eq = 0;
        char* v = eq + 1;
        size_t vn = strlen(v);
        if (vn >= 2 && v[0] == '"' && v[vn - 1] == '"') {
            v[vn - 1] = 0;
            v++;
        }
        if (strcasecmp(piece, "name") == 0) *name = v;
        else if (strcasecmp(piece, "filename") == 0) *file_name = v;
    }
}

// One part starting at *at (after its delimiter line); moves *at past the
// next delimiter. 1 another part follows, 0 the final delimiter, -1 fault.
int cgi_parse_part(cgi_var** list, body_reader& r, const char* delim, size_t dn, size_t* at) {
    char* disposition = nullptr;
    for (;;) {
        size_t eol = r.find(*at, "\r\n", 2);
        if (eol == r.end) return -1;
        // Each header line is NUL-terminated in place at its CR; the empty line ends the headers,
        // and a part without a Content-Disposition carrying a name is a fault.
        r.p[eol] = 0;
        char* line = r.p + *at;
        *at = eol + 2;
        if (!*line) break;
        if (strncasecmp(line, "Content-Disposition: ", 21) == 0) disposition = line + 21;
    }
    if (!disposition) return -1;
    char* name = nullptr;
    char* file_name = nullptr;
    disposition_fields(disposition, &name, &file_name);
    if (!name) return -1;
    size_t stop = r.find(*at, delim, dn);
    if (stop == r.end) return -1;
    char* data = r.p + *at;
    size_t len = stop - *at;
    // The delimiter has already been found, so overwriting its CR makes the value a C string
    // without losing any of the data's len bytes.
    data[len] = 0;  // the delimiter's CR
    if (file_name) cgi_add_file(list, name, data, len, file_name);
    else cgi_add_var(list, name, data, -1, nullptr, CGI_SRC_BODY);
    *at = stop + dn;
    // After the delimiter, "--" marks the last part and CRLF marks another one; anything else is a
    // fault.
    if (r.starts(*at, "--", 2)) {
        *at += 2;
        return 0;
    }
    if (!r.starts(*at, "\r\n", 2)) return -1;
    *at += 2;
    return 1;
}

}  // namespace

void cgi_parse_multipart(cgi_var** list, const char* content_type, char* body, size_t length) {
    char boundary[128];
    char delim[136];
    bool ok = false;
    if (boundary_of(content_type, boundary, sizeof boundary)) {
        body_reader r{body, length};
        size_t bn = strlen(boundary);
        size_t at = 0;
        // The body must open with "--", the boundary and CRLF; with boundary "b", parsing starts
        // at offset 5.
        if (r.starts(0, "--", 2) && r.starts(2, boundary, bn) && r.starts(2 + bn, "\r\n", 2)) {
            at = 4 + bn;
            // At most 4 + 127 bytes and a NUL, so the delimiter always fits the 136-byte buffer.
            int dn = snprintf(delim, sizeof delim, "\r\n--%s", boundary);
            int rc;
            while ((rc = cgi_parse_part(list, r, delim, size_t(dn), &at)) == 1) {
            }
            // Well formed only when the final delimiter is followed by exactly one CRLF that ends
            // the body, e.g. "...\r\n--b--\r\n".
            ok = rc == 0 && at + 2 == length && r.starts(at, "\r\n", 2);
        }
    }
    if (!ok) log_at_level(4, "malformed form-data");
}
