// Character-set conversion throughput next to glibc's iconv on the same text
// (mixed Latin, other European, Asian and astral characters).
#include "bench/bench_util.h"
#include "core/port.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <random>
#include <string>

namespace {

// Builds at least `bytes` bytes of UTF-8 from a fixed seed, so every run and both sides convert
// the same text. Three of the seven ranges are the same printable ASCII range, so about three
// characters in seven are one byte long. The loop checks the size before it appends a whole
// character, so the result can pass `bytes` by up to three bytes.
std::string sample(size_t bytes) {
    std::mt19937 rng(7310);
    const uint32_t picks[][2] = {{0x20, 0x7E}, {0x20, 0x7E}, {0x20, 0x7E}, {0xC0, 0xFF}, {0x400, 0x4FF},
                                 {0x4E00, 0x9FFF}, {0x1F600, 0x1F64F}};
    std::string s;
    while (s.size() < bytes) {
        auto& r = picks[rng() % std::size(picks)];
        unsigned char b[4];
        // The code point is drawn uniformly from the chosen range, both ends included; {0x20,
        // 0x7E} gives 95 choices. The returned end pointer minus `b` is the encoded length.
        unsigned char* e = charset_encode_char(r[0] + rng() % (r[1] - r[0] + 1), b, b + 4, CHARSET_UTF8);
        s.append(reinterpret_cast<char*>(b), static_cast<size_t>(e - b));
    }
    return s;
}

// MB/s of one conversion of `bytes`.
template <typename F>
double mb_per_s(size_t bytes, F body) {
    auto start = bench::clk::now();
    body();
    return static_cast<double>(bytes) / 1e6 / bench::since(start);
}

}  // namespace

int main() {
    // 32 MiB in a full run, 1 MiB in quick mode.
    const std::string text = sample(bench::count(32u << 20, 1u << 20));
    // Both sides share this buffer and overwrite it in every sample.
    std::string out(text.size() * 4 + 4, '\0');
    size_t written = 0, theirs_written = 0;
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    auto ours = [&] {
        return mb_per_s(text.size(), [&] {
            written = static_cast<size_t>(
                charset_convert(text.c_str(), out.data(), out.size(), CHARSET_UTF8, CHARSET_UTF16LE));
        });
    };
    auto theirs = [&] {
        return mb_per_s(text.size(), [&] {
            char* in = const_cast<char*>(text.data());
            size_t in_left = text.size();
            char* o = out.data();
            size_t out_left = out.size();
            // Resets the conversion state before each sample, so no state is left over from the
            // previous one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            iconv(cd, &in, &in_left, &o, &out_left);
            // iconv lowers `out_left` as it writes, so the bytes written are the buffer size minus
            // what is left.
            theirs_written = out.size() - out_left;
        });
    };
    auto r = bench::alternate({ours, theirs});
    iconv_close(cd);
    // Only the output lengths of the last round are compared, not the bytes themselves.
    if (written != theirs_written) {
        fprintf(stderr, "charset: outputs differ in length (%zu, %zu)\n", written, theirs_written);
        return 1;
    }
    bench::figure("UTF-8 to UTF-16LE", r[0], "iconv", r[1], "MB/s", 0);
    return 0;
}
