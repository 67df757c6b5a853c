// Request variables: an arrival-ordered list with a sorted index built on
// the first lookup, the nonce checks, and the decoders.
#include "webconsole/cgi.h"

#include "core/log.h"
#include "platform/random.h"
#include "webconsole/log_mask.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

// The list-wide record that only the first node points to: count is the number of nodes appended,
// tail makes each append constant-time, and index is an array of count node pointers that any
// append discards.
struct cgi_list {
    size_t count;
    cgi_var* tail;
    cgi_var** index;  // sorted by name, null until the first lookup
};

namespace {

// Each request thread keeps its own current list, so concurrent requests never see each other's
// variables.
thread_local cgi_var* t_head = nullptr;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a pointer into the same buffer: leading blanks are skipped and trailing blanks are
// overwritten with NULs in place.
char* trim(char* v) {
    while (is_space(*v)) v++;
    size_t n = strlen(v);
    while (n > 0 && is_space(v[n - 1])) v[--n] = 0;
    return v;
}

bool has_header(const cgi_var* first, const char* name) {
    for (const cgi_var* v = first; v; v = v->next)
        if ((v->flags & CGI_SRC_MASK) == CGI_SRC_HEADER && strcasecmp(v->name, name) == 0) return true;
    return false;
}

// Header bits that need both Referer and Host: the Referer's text after "//"
// must start with the Host value followed by '/'.
void referer_check(cgi_var* first) {
    // Most requests carry no Referer: no sorted index is built for them.
    if (!has_header(first, "Referer")) return;
    // Both lookups use the header source; the Host header may arrive before or after the Referer,
    // so the check reruns whenever either of them is added.
    cgi_var* ref = cgi_get("Referer", first, CGI_SRC_HEADER);
    cgi_var* host = cgi_get("Host", first, CGI_SRC_HEADER);
    if (!ref || !host) return;
    const char* slashes = strstr(ref->value, "//");
    if (!slashes) {
        first->flags |= CGI_REFERER_SAME_HOST;
        return;
    }
    const char* after = slashes + 2;
    size_t n = strlen(host->value);
    if (strncmp(after, host->value, n) == 0 && after[n] == '/') first->flags |= CGI_REFERER_SAME_HOST;
}

// The first node owns the cgi_list, allocated when the list is empty; if that allocation fails,
// the new node is freed and the list stays empty.
void append(cgi_var** list, cgi_var* v) {
    if (!*list) {
        auto* l = static_cast<cgi_list*>(calloc(1, sizeof(cgi_list)));
        if (!l) {
            free(v);
            return;
        }
        v->list = l;
        *list = v;
    } else {
        (*list)->list->tail->next = v;
    }
    cgi_list* l = (*list)->list;
    l->tail = v;
    l->count++;
    // Any sorted index is now stale, so it is dropped and cgi_get rebuilds it on the next lookup.
    free(l->index);
    l->index = nullptr;
}

// Orders by name as unsigned bytes, then among equal names by source bit (query 1 before body 2
// before header 4); stable_sort keeps arrival order wherever this says neither is less.
bool index_less(const cgi_var* a, const cgi_var* b) {
    int c = strcmp(a->name, b->name);  // glibc compares as unsigned bytes
    if (c != 0) return c < 0;
    uint32_t sa = a->flags & CGI_SRC_MASK, sb = b->flags & CGI_SRC_MASK;
    return sa && sb && sa < sb;
}

// lower_bound compares names only; the loop then walks the run of equal names and returns the
// first whose source matches, or the first of the run when source is 0, so an "id" sent in both
// the query and the body yields the query one.
cgi_var* search(cgi_list* l, const char* name, uint32_t source) {
    cgi_var** begin = l->index;
    cgi_var** end = l->index + l->count;
    cgi_var** it = std::lower_bound(begin, end, name, [](const cgi_var* v, const char* n) { return strcmp(v->name, n) < 0; });
    for (; it != end && strcmp((*it)->name, name) == 0; ++it)
        if (!source || ((*it)->flags & CGI_SRC_MASK) == source) return *it;
    return nullptr;
}

}  // namespace

void cgi_add_var(cgi_var** list, char* name, char* value, long length, char* file_name, uint32_t flags) {
    auto* v = static_cast<cgi_var*>(calloc(1, sizeof(cgi_var)));
    if (!v) return;
    cgi_url_decode(name);
    if (!value) value = const_cast<char*>("");
    // A negative length keeps multipart field values byte for byte; plain fields are URL-decoded
    // (header values are not) and trimmed; file data (length > 0) is left alone.
    if (length < 0) {
        length = 0;
    } else if (length == 0 && !(flags & CGI_RAW)) {
        if ((flags & CGI_SRC_MASK) != CGI_SRC_HEADER) cgi_url_decode(value);
        value = trim(value);
    }
    // A "_SUBMIT_" field carries "name=value" in its value, e.g. "save=1" becomes the field save
    // with value 1; one without '=' is dropped. After this, every leading "___" is stripped, so
    // "___new" arrives as "new".
    if (strcmp(name, "_SUBMIT_") == 0) {
        char* eq = strchr(value, '=');
        if (!eq) {
            free(v);
            return;
        }
        *eq = 0;
        name = value;
        value = eq + 1;
    }
    while (strncmp(name, "___", 3) == 0) name += 3;
    v->flags = flags;
    v->name = name;
    v->value = value;
    v->file_name = file_name;
    v->length = size_t(length);
    if (log_debug_level > 5)
        log_debug("cgi[%s,%x]=%s", name, flags, log_secret_name(name, strlen(name)) ? LOG_MASK : value);
    append(list, v);
    // An empty list or a different tail means append failed and freed v, so v must not be touched
    // any more.
    if (!*list || (*list)->list->tail != v) return;
    cgi_var* first = *list;
    uint32_t source = flags & CGI_SRC_MASK;
    // Only a plain field named "@@" holding exactly the process nonce sets the request-wide bit,
    // and only for the source it came in; cgi_get later checks these bits on the first node.
    if (strcmp(name, "@@") == 0 && !file_name && length == 0 && strcmp(value, session_nonce()) == 0) {
        if (source == CGI_SRC_BODY) first->flags |= CGI_NONCE_BODY;
        if (source == CGI_SRC_QUERY) first->flags |= CGI_NONCE_QUERY;
    }
    // Compared with == so that a header added with CGI_RAW or other extra bits is not taken as
    // Referer or Host.
    if (flags == CGI_SRC_HEADER) {
        bool is_ref = strcasecmp(name, "Referer") == 0;
        if (is_ref) first->flags |= CGI_REFERER;
        if (is_ref || strcasecmp(name, "Host") == 0) referer_check(first);
    }
}

void cgi_add(cgi_var** list, char* name, char* value, uint32_t flags) { cgi_add_var(list, name, value, 0, nullptr, flags); }

// The file name is URL-decoded here because cgi_add_var decodes only the field name for data with
// a length.
void cgi_add_file(cgi_var** list, char* name, char* data, size_t length, char* file_name) {
    cgi_url_decode(file_name);
    cgi_add_var(list, name, data, long(length), file_name, CGI_SRC_BODY);
}

// Cuts the text in place: "a=1&b&c=2" gives a=1 and c=2, while "b" has no '=' and is skipped; the
// saved terminator tells whether more pieces follow.
void cgi_parse_query(cgi_var** list, char* text, uint32_t source) {
    if (!text) return;
    char* piece = text;
    for (;;) {
        size_t n = strcspn(piece, "&;\r\n");
        char end = piece[n];
        piece[n] = 0;
        char* eq = strchr(piece, '=');
        if (eq) {
            *eq = 0;
            cgi_add(list, piece, eq + 1, source);
        }
        if (!end) break;
        piece += n + 1;
    }
}

// The index and the list record hang off the first node and are freed once; names and values point
// into the request buffer and are not freed here.
void cgi_vars_free(cgi_var** list) {
    cgi_var* v = *list;
    if (v) {
        free(v->list->index);
        free(v->list);
    }
    while (v) {
        cgi_var* next = v->next;
        free(v);
        v = next;
    }
    *list = nullptr;
}

cgi_var* cgi_get(const char* name, cgi_var* list, uint32_t wanted) {
    if (!list) return nullptr;
    cgi_list* l = list->list;
    // The index is built lazily from the arrival-ordered nodes, so requests that never look
    // anything up pay no sort; on allocation failure every lookup returns null.
    if (!l->index) {
        l->index = static_cast<cgi_var**>(malloc(l->count * sizeof(cgi_var*)));
        if (!l->index) return nullptr;
        size_t i = 0;
        for (cgi_var* v = list; v; v = v->next) l->index[i++] = v;
        std::stable_sort(l->index, l->index + l->count, index_less);
    }
    uint32_t source = wanted & CGI_SRC_MASK;
    cgi_var* found = search(l, name, source);
    // Header names are case-insensitive while the index is sorted case-sensitively, so a header
    // missed by the search is retried with a linear strcasecmp scan.
    if (!found && source == CGI_SRC_HEADER) {
        for (cgi_var* v = list; v && !found; v = v->next)
            if ((v->flags & CGI_SRC_MASK) == CGI_SRC_HEADER && strcasecmp(v->name, name) == 0) found = v;
    }
    if (log_debug_level > 10)
        log_debug("get(%s,%x)=>%s", name, wanted,
                  !found ? "n/a" : log_secret_name(name, strlen(name)) ? LOG_MASK : found->value);
    if (!found) return nullptr;
    // When wanted carries nonce bits, the variable is returned only if the request carried the
    // nonce in one of the asked sources; e.g. CGI_NONCE_BODY with the nonce sent only in the query
    // logs the warning and returns null.
    uint32_t nonce = wanted & CGI_NONCE_ANY;
    if (!nonce || (list->flags & nonce)) return found;
    log_at_level(4, "request%s%s without required nonce (var: %s); possible CSRF attack!", " from ", "127.0.0.1",
                 name);
    return nullptr;
}

const char* cgi_get_value(const char* name, cgi_var* list, uint32_t wanted) {
    cgi_var* v = cgi_get(name, list, wanted);
    return v ? v->value : nullptr;
}

const char* cgi_get_nonempty(const char* name, cgi_var* list, uint32_t wanted) {
    const char* v = cgi_get_value(name, list, wanted);
    return v && *v ? v : nullptr;
}

// Walks the ';'-separated pairs, skipping spaces; the name must be followed directly by '=', so
// "sidx=1" does not match "sid".
const char* cgi_get_cookie(const char* name, cgi_var* list) {
    const char* header = cgi_get_value("Cookie", list, CGI_SRC_HEADER);
    if (!header) return nullptr;
    size_t n = strlen(name);
    const char* p = header;
    while (*p) {
        while (*p == ' ') p++;
        size_t len = strcspn(p, ";");
        // For "a=1; sid=xyz" and name "sid": len is 7, n is 3, so 3 bytes "xyz" are copied into a
        // 4-byte pool block with its NUL.
        if (len > n && strncmp(p, name, n) == 0 && p[n] == '=') {
            char* out = static_cast<char*>(cgi_temp_alloc(len - n));
            if (!out) return nullptr;
            memcpy(out, p + n + 1, len - n - 1);
            out[len - n - 1] = 0;
            return out;
        }
        p += len;
        if (*p == ';') p++;
    }
    return nullptr;
}

cgi_var* cgi_vars_head() { return t_head; }
void cgi_vars_set_head(cgi_var* list) { t_head = list; }

// The write position never passes the read position, so decoding in place is sound; "a+b%41"
// becomes "a bA", and a '%' near the end stops at the NUL before reading past it.
size_t cgi_url_decode(char* text) {
    if (!text) return 0;
    char* out = text;
    for (char* p = text; *p; p++) {
        if (*p == '+') {
            *out++ = ' ';
        } else if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
            *out++ = char(hex_value(p[1]) << 4 | hex_value(p[2]));
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
    return size_t(out - text);
}

namespace {
const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// '=' decodes as zero bits so padded groups go through the same arithmetic; a NUL is refused
// explicitly because strchr would find the alphabet's own terminator.
int b64_value(char c) {
    if (c == '=') return 0;
    const char* at = c ? strchr(k_b64, c) : nullptr;
    return at ? int(at - k_b64) : -1;
}
}  // namespace

// Four input characters become three output bytes, so the output never overtakes the input; "TWE="
// writes 'M', 'a' and a zero byte, leaving the text "Ma".
int cgi_base64_decode(char* text) {
    size_t len = strlen(text);
    char* out = text;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        int v[4];
        for (int k = 0; k < 4; k++)
            if ((v[k] = b64_value(text[i + k])) < 0) return 0;
        out[0] = char(v[0] << 2 | v[1] >> 4);
        out[1] = char((v[1] & 15) << 4 | v[2] >> 2);
        out[2] = char((v[2] & 3) << 6 | v[3]);
        out += 3;
    }
    // A trailing group shorter than four characters is only checked against the alphabet, never
    // decoded.
    for (; i < len; i++)
        if (b64_value(text[i]) < 0) return 0;
    *out = 0;
    return 1;
}

// Each group of up to three input bytes yields four characters, with '=' for missing bytes; 4
// input bytes give "xxxx" plus "xx==", 8 characters and a NUL, matching 4 * ((4 + 2) / 3) + 1.
size_t cgi_base64_encode_into(const void* data, size_t length, char* out) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < length) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < length) v |= p[i + 2];
        out[o++] = k_b64[v >> 18 & 63];
        out[o++] = k_b64[v >> 12 & 63];
        out[o++] = i + 1 < length ? k_b64[v >> 6 & 63] : '=';
        out[o++] = i + 2 < length ? k_b64[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

// Allocates exactly the size cgi_base64_encode_into needs, including the NUL.
int cgi_base64_encode(const void* data, size_t length, char** out) {
    *out = static_cast<char*>(malloc(4 * ((length + 2) / 3) + 1));
    if (!*out) return 0;
    cgi_base64_encode_into(data, length, *out);
    return 1;
}

const char* session_nonce() {
    static char nonce[33];
    static std::once_flag once;
    // call_once makes the first caller on any thread fill the nonce while other callers wait, so
    // every thread sees the same value.
    std::call_once(once, [] {
        unsigned char bytes[16];
        // No weaker source: a process without kernel random bytes cannot
        // protect its forms.
        if (!plat_random_bytes(bytes, sizeof bytes)) abort();
        // Size 3 lets each step write two hex digits plus a NUL; the last step's NUL lands at
        // nonce[32].
        for (int i = 0; i < 16; i++) snprintf(nonce + 2 * i, 3, "%02x", bytes[i]);
    });
    return nonce;
}
