/*
 * Writes each byte as two letters from 'a' to 'p', low four bits first, and reads them back;
 * reading stops at the first bad letter, leaving out partly filled.
 */
#include "webconsole/letter_pairs.h"

namespace {
int letter_value(char c) { return (c >= 'a' && c <= 'p') ? c - 'a' : -1; }
}  // namespace

void letter_pair_put(std::string* out, uint8_t b) {
    out->push_back(char('a' + (b & 15)));
    out->push_back(char('a' + (b >> 4)));
}

bool letter_pairs_read(const char* text, size_t len, std::vector<uint8_t>* out) {
    if (len % 2) return false;
    out->clear();
    for (size_t i = 0; i < len; i += 2) {
        int lo = letter_value(text[i]), hi = letter_value(text[i + 1]);
        if (lo < 0 || hi < 0) return false;
        // Example: "pa" gives lo 15 and hi 0, so byte 15.
        out->push_back(uint8_t(lo | hi << 4));
    }
    return true;
}
