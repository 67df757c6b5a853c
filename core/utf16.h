// UTF-8 and 16-bit texts (zero-terminated arrays of uint16_t, heap blocks the
// caller frees with free()).
#pragma once
#include <cstdint>

enum : int {
    UTF16_STRICT = 0,        // invalid UTF-8 gives null
    UTF16_FALLBACK_COPY = 1, // invalid UTF-8 gives a byte-for-byte copy
    UTF16_COPY = 2,          // a byte-for-byte copy without decoding
};
// Strict UTF-8 (no overlong forms, surrogates or values above 0x10FFFF);
// characters above 0xFFFF become '~'. Null also when memory is short.
uint16_t* str_utf8_to_utf16(const char* src, int mode);
// Surrogate pairs are joined; a lone surrogate becomes '~'. The text grows
// in 4096-byte steps. Null when memory is short.
char* str_utf16_to_utf8(const uint16_t* src);
