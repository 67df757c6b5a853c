// Port library: data-file paths under the configuration and status folders,
// text conversion between the core's five character sets, formatting into new
// blocks and bounded buffers, dotted IPv4 texts, HTML escaping, registry values
// named by one path text, and thin file helpers.
//
// Ownership: texts from the path functions belong to the library (valid until
// the folder is set again); port_vasprintf/port_asprintf texts belong to the
// caller (free()); ip_ntoa texts live in a per-thread ring of four.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/folders.h"

// --- folders and paths -----------------------------------------------------
// Empties the folder's cache. A missing folder or "." gives the fallback.
const char* path_set_config_dir(const char* folder, const char* fallback, int upper);
// A given folder is used ("." gives the fallback); none gives the config folder.
const char* path_set_status_dir(const char* folder, const char* fallback, int upper);
const char* config_file_path(const char* name);
const char* status_file_path(const char* name);
// New heap text (free()): the name alone for no base or the base ".",
// otherwise "base/name". With upper the name's a..z are upper-cased.
char* path_join(const char* base, const char* name, int upper);

// --- character sets --------------------------------------------------------
enum : int {
    CHARSET_LATIN1 = 0,      // one byte a character, '~' above 255
    CHARSET_LATIN1_REF = 1,  // Latin-1 with "&#%u;" for 255 and above (internal form)
    CHARSET_UTF8 = 2,
    CHARSET_UTF16LE = 3,     // the registry's
    CHARSET_UTF16BE = 4,
};
// Source texts end with a zero character: one zero byte, or for the UTF-16
// sets a zero unit at an even offset from the start.

// The next code point, advancing *cursor; 0 at the end (and for input that
// ends the text: a stray continuation byte, an invalid lead byte, a cut
// sequence in UTF-8).
uint32_t charset_decode_char(const unsigned char** cursor, int set);
// Write one character before `end`; the position behind it, or null when it
// does not fit (nothing is written then).
unsigned char* charset_encode_char(uint32_t cp, unsigned char* out, unsigned char* end, int set);
// Convert until the end of the source or the first character that does not
// fit; the destination is always terminated (room for one zero byte, or two
// for the UTF-16 sets, is reserved; a destination too small even for that
// gets nothing). Returns the bytes written without the terminator. `cut`
// (optional) tells whether the source was not converted whole.
int charset_convert(const void* source, void* destination, size_t size, int from, int to, bool* cut = nullptr);
// Bytes needed for the whole conversion, terminator included.
size_t charset_measure(const void* text, int from, int to);
// Conversion into a new block of exactly the measured size (free()); null
// when memory is short.
char* charset_convert_alloc(const void* text, size_t* out_length, int from, int to);
// In-place fold of two-byte UTF-8 sequences starting 0xC2/0xC3 to Latin-1.
void charset_fold_utf8_latin1(char* text);

// --- formatting --------------------------------------------------------------
// Format into a new block (at most 15,999 characters). The length, or -1 (and
// *out null) when memory is short.
int port_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int port_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Always terminates; the length, or size - 1 when cut (0 for size 0).
int w32_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Bounded copy; 1 when the text was cut.
int port_strlcpy(char* dst, const char* src, size_t size);

// --- addresses ---------------------------------------------------------------
// Dotted text of an IPv4 address in network order, in the next slot of the
// calling thread's ring of four.
const char* ip_ntoa_ptr(const void* address);
const char* ip_ntoa(uint32_t address);

// --- HTML ----------------------------------------------------------------------
// Escape < > & " ' (and with newlines LF as "<br>"); numeric references "&#123;"
// (the internal Latin-1 text form) pass unchanged. To stdout means into the current web response. Returns the
// bytes written to a stream (0 for the web response).
size_t html_escape_fput(FILE* stream, const char* text, int newlines);
void html_escape_page(const char* text);
void html_escape_vprintf(FILE* stream, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void html_escape_printf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// --- registry values by path -------------------------------------------------
// "HIVE\key\...\value". Strings without trailing zeros, DWORDs as "%lu", the
// binary "DefaultConnectionSettings" as "%c%c%c;%s;%s;%s"; anything else "".
// Always 0.
int registry_read_path(const char* path, char* out, size_t size);
int registry_read_text(const char* path, char* out);  // out: 256 bytes
// The parse of a "DefaultConnectionSettings" blob (exposed for tests and fuzzing).
void registry_connection_settings(const unsigned char* data, size_t len, char* out, size_t size);

// --- files -------------------------------------------------------------------
using port_stat_info = plat_stat_info;
int port_stat(const char* path, port_stat_info* out);
int port_unlink(const char* path);
