// The request variables that console pages read, the page nonce, URL and
// base64 decoding, and a per-thread pool of temporary strings.
//
// The web server fills one variable list per request from the query string,
// the body (URL-encoded or multipart/form-data) and the header lines, and
// frees it after the handler ran. Names and values point into the request
// buffer (decoded in place); the list never owns them.
//
// A lookup that asks for the nonce bits succeeds only when the request carried
// the process's nonce in the field "@@" of the query or the body: the console's
// defence against requests forged by other pages.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    CGI_SRC_QUERY = 1,
    CGI_SRC_BODY = 2,
    CGI_SRC_HEADER = 4,
    CGI_SRC_PROGRAM = 8,
    CGI_SRC_MASK = 0xF,
    CGI_RAW = 0x100,
    CGI_NONCE_QUERY = 0x10000,
    CGI_NONCE_BODY = 0x20000,
    CGI_NONCE_ANY = 0x30000,
    CGI_REFERER = 0x1000000,
    CGI_REFERER_SAME_HOST = 0x2000000,
};

struct cgi_list;
struct cgi_var {
    cgi_list* list;   // first node only
    uint32_t flags;   // source, raw; request-wide bits on the first node
    char* name;
    char* value;
    char* file_name;  // multipart file parts only
    size_t length;    // file data length, else 0
    cgi_var* next;
};

// length < 0: the value is kept as given (multipart fields); > 0: file data.
void cgi_add_var(cgi_var** list, char* name, char* value, long length, char* file_name, uint32_t flags);
void cgi_add(cgi_var** list, char* name, char* value, uint32_t flags);
void cgi_add_file(cgi_var** list, char* name, char* data, size_t length, char* file_name);
// Splits text in place at '&', ';', CR and LF; pieces without '=' are ignored.
void cgi_parse_query(cgi_var** list, char* text, uint32_t source);
// body holds length bytes plus a NUL. Logs "malformed form-data" unless the
// whole body was read; the fields before the fault stay.
void cgi_parse_multipart(cgi_var** list, const char* content_type, char* body, size_t length);
void cgi_vars_free(cgi_var** list);

cgi_var* cgi_get(const char* name, cgi_var* list, uint32_t wanted);
const char* cgi_get_value(const char* name, cgi_var* list, uint32_t wanted);
const char* cgi_get_nonempty(const char* name, cgi_var* list, uint32_t wanted);
// The value of a cookie from the "Cookie" header, or null (the result lives in
// the thread's temporary pool).
const char* cgi_get_cookie(const char* name, cgi_var* list);

// The calling thread's current request list (set by the web server).
cgi_var* cgi_vars_head();
void cgi_vars_set_head(cgi_var* list);

// In place; returns the new length. A '%' without two hex digits stays.
size_t cgi_url_decode(char* text);
// In place, NUL-terminated after the last whole group: 1, or 0 on a byte
// outside the alphabet.
int cgi_base64_decode(char* text);
// Into a new heap text (free it): 1, or 0 when memory is short.
int cgi_base64_encode(const void* data, size_t length, char** out);
// Into out (4 * ((length + 2) / 3) + 1 bytes): the encoded length.
size_t cgi_base64_encode_into(const void* data, size_t length, char* out);

// 32 lowercase hex digits from the kernel's random bytes, fixed for the process.
const char* session_nonce();

// Temporary strings of the calling thread, freed by cgi_temp_free_all.
void* cgi_temp_alloc(size_t n);
void* cgi_temp_calloc(size_t n);
void* cgi_temp_realloc(void* p, size_t n);  // pool blocks only, else null
char* cgi_temp_strdup(const char* text);
int cgi_temp_printf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void cgi_temp_adopt(void* heap_pointer);
void cgi_temp_free_all();
