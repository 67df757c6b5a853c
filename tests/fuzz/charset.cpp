// Fuzz target: the character-set decoders and encoders. Every pair of sets,
// destinations of every small size and of the measured size; nothing may be
// written past a destination and the result is always terminated.
#include "core/port.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The source ends with zero bytes enough for any set (a UTF-16 reader may
    // look one unit ahead of a high surrogate).
    std::vector<unsigned char> src(data, data + size);
    src.insert(src.end(), 4, 0);
    for (int from = 0; from <= 4; from++) {
        const unsigned char* cur = src.data();
        for (size_t guard = 0; guard <= size && charset_decode_char(&cur, from) != 0; guard++) {
            if (cur > src.data() + size + 2) abort();
        }
        for (int to = 0; to <= 4; to++) {
            size_t term = to >= 3 ? 2 : 1;
            size_t need = charset_measure(src.data(), from, to);
            for (size_t dsize : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{9}, size_t{10},
                                 size_t{11}, need}) {
                std::unique_ptr<unsigned char[]> dst(new unsigned char[dsize ? dsize : 1]);
                bool cut = false;
                int n = charset_convert(src.data(), dst.get(), dsize, from, to, &cut);
                if (n < 0 || (dsize >= term && static_cast<size_t>(n) + term > dsize)) abort();
                if (dsize >= term)
                    for (size_t i = 0; i < term; i++)
                        if (dst[static_cast<size_t>(n) + i] != 0) abort();
                if (dsize == need && (cut && from != CHARSET_UTF8)) abort();
                if (dsize == need && static_cast<size_t>(n) + term != need && from != CHARSET_UTF8) abort();
            }
        }
    }
    return 0;
}
