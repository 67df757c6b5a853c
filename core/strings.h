// Bounded string helpers. Every bounded operation terminates its output,
// except into a buffer of size 0, which it leaves untouched. str_thousands
// hands out 8 per-thread buffers in turn, str_duration one.
#pragma once
#include <cstdio>
#include <cstddef>
#include <cstdint>

char* str_copy(char* buf, const char* src, size_t size);
char* str_dup_len(const void* bytes, ptrdiff_t len);
int str_cmp(const char* a, const char* b);
// Letter case is ignored for ASCII letters only. The needle must not be empty.
const char* str_find_nocase(const char* haystack, const char* needle);
const char* str_thousands(unsigned long long n);

// One blank-delimited token: "..." quotes, backslash escapes (n LF, r CR).
// Returns the bytes of src consumed.
size_t str_token(const char* src, char* out, size_t size);
char* str_token_dup(const char* src, size_t* consumed);
// A text between double quotes with \\ \" \r \n escapes.
size_t str_quote(const char* s, char* out, size_t size);
// The same quoted text written to a stream; the bytes written.
size_t str_write_quoted(FILE* stream, const char* s);
char* str_append(char* buf, const char* src, size_t size);
const char* str_or_quotes(const char* s);
// A heap copy of a non-empty text; null for null or "".
char* str_dup_nonempty(const char* s);
// The twelve-name table (the month names "Jan".."Dec"): a name's number 1-12
// (0 when it is none of them), and the name of a number ("???" outside 1-12).
int str_name12_find(const char* text);
const char* str_name12(int n);
bool mem_is_zero(const void* p, size_t len);
char* str_lower_copy(char* out, const char* src, size_t size);
const char* str_duration(unsigned long seconds);
bool str_is_hostname(const char* s);
bool str_is_email(const char* s);
