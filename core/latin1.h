// Conversions between UTF-8 and Latin-1 texts (and HTML). Every conversion
// terminates its output, except into a buffer of size 0, which it leaves
// untouched.
#pragma once
#include <cstddef>

// Latin-1 letters stay, other characters become '~'.
size_t str_utf8_to_latin1(const char* src, char* out, size_t size);
// The same into a heap text (free()); null when memory is short.
char* str_utf8_to_latin1_dup(const char* src);
// Characters beyond Latin-1 become "&#n;" references, written only whole.
size_t str_utf8_to_latin1_ent(const char* src, char* out, size_t size);
// As the _ent form, with the four HTML specials written as references.
size_t str_utf8_to_html(const char* src, char* out, size_t size);
char* str_latin1_to_utf8_dup(const char* src);
size_t str_latin1_to_utf8(const char* src, char* out, size_t size);
