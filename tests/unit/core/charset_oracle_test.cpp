// The character-set conversions checked against outside implementations:
// Python's codecs and iconv.
#include "core/port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/read_file.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <gtest/gtest.h>

namespace {

// Binary mode, so the oracle files are written byte for byte.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Encodes one code point with the library's own UTF-8 encoder; the returned end pointer gives its
// length.
std::string utf8(uint32_t cp) {
    std::string s;
    unsigned char out[4];
    unsigned char* end = charset_encode_char(cp, out, out + 4, CHARSET_UTF8);
    s.assign(reinterpret_cast<char*>(out), static_cast<size_t>(end - out));
    return s;
}

// A text with characters from every range the sets treat differently.
std::string sample_text() {
    // A fixed seed gives every run the same text, so a mismatch can be reproduced.
    std::mt19937 rng(7310);
    std::string s;
    // Surrogates are left out by splitting at 0xD7FF and 0xE000; each range is picked equally
    // often whatever its size, so ASCII gets as many characters as the supplementary planes.
    const uint32_t ranges[][2] = {{0x20, 0x7E}, {0x80, 0xFF}, {0x100, 0x7FF}, {0x800, 0xD7FF},
                                  {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {0xF4240, 0x10FFFE}};
    for (int i = 0; i < 20000; i++) {
        auto& r = ranges[rng() % std::size(ranges)];
        s += utf8(r[0] + static_cast<uint32_t>(rng() % (r[1] - r[0] + 1)));
    }
    // Ends with U+00FF and U+10FFFF, the two characters the referenced Latin-1 set treats as edge
    // cases.
    return s + "\xC3\xBF end \xF4\x8F\xBF\xBF";
}

std::string convert(const std::string& in, int from, int to) {
    // `charset_convert` takes no input length, so NUL padding marks the end in either UTF-8 or
    // UTF-16.
    std::string src = in + std::string(4, '\0');
    // Room for far more than the worst growth, so `cut` stays false: a 3-byte UTF-8 character can
    // become an 8-byte reference such as "&#65535;".
    std::string out(in.size() * 12 + 16, '\0');
    // Starts true, so the check passes only if the conversion clears it.
    bool cut = true;
    int n = charset_convert(src.data(), out.data(), out.size(), from, to, &cut);
    EXPECT_FALSE(cut);
    return out.substr(0, static_cast<size_t>(n));
}

// `command -v` exits with 0 only when the tool is found on PATH.
bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(CharsetOracle, MatchesPythonCodecs) {
    if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
    temp_dir dir;
    std::string text = sample_text();
    write_file(dir / "in.txt", text);
    // Set 1 is Latin-1 with decimal references from U+00FF up, and '~' for
    // U+10FFFF; set 0 is Latin-1 with '~' for everything above it.
    const char* script = R"PY(
import codecs, sys
d = sys.argv[1]
t = open(d + '/in.txt', 'rb').read().decode('utf-8')
open(d + '/le', 'wb').write(t.encode('utf-16-le'))
open(d + '/be', 'wb').write(t.encode('utf-16-be'))
def ref(c):
    o = ord(c)
    if o == 0x10FFFF: return b'~'
    if o >= 255: return ('&#%d;' % o).encode()
    return bytes([o])
open(d + '/ref', 'wb').write(b''.join(ref(c) for c in t))
codecs.register_error('tilde', lambda e: ('~' * (e.end - e.start), e.end))
open(d + '/latin1', 'wb').write(t.encode('latin-1', errors='tilde'))
)PY";
    write_file(dir / "oracle.py", script);
    std::string cmd = "python3 " + (dir / "oracle.py") + " " + dir.path;
    // The script writes UTF-16LE, UTF-16BE, referenced Latin-1 and Latin-1 with '~' for every
    // character it cannot encode.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(convert(text, CHARSET_UTF8, CHARSET_UTF16LE), read_file(dir / "le"));
    EXPECT_EQ(convert(text, CHARSET_UTF8, CHARSET_UTF16BE), read_file(dir / "be"));
    EXPECT_EQ(convert(text, CHARSET_UTF8, CHARSET_LATIN1_REF), read_file(dir / "ref"));
    EXPECT_EQ(convert(text, CHARSET_UTF8, CHARSET_LATIN1), read_file(dir / "latin1"));
    // And back: the oracle's bytes decode to the original text.
    EXPECT_EQ(convert(read_file(dir / "le"), CHARSET_UTF16LE, CHARSET_UTF8), text);
    EXPECT_EQ(convert(read_file(dir / "be"), CHARSET_UTF16BE, CHARSET_UTF8), text);
    std::string ref = read_file(dir / "ref");
    std::string back = convert(ref, CHARSET_LATIN1_REF, CHARSET_UTF8);
    // The final U+10FFFF was 4 UTF-8 bytes but comes back as the single byte '~', so those ends
    // are cut before comparing.
    EXPECT_EQ(back.substr(0, back.size() - 1), text.substr(0, text.size() - 4));  // U+10FFFF became '~'
}

TEST(CharsetOracle, MatchesIconv) {
    if (!have("iconv")) GTEST_SKIP() << "iconv is not installed";
    temp_dir dir;
    std::string text = sample_text();
    write_file(dir / "in.txt", text);
    // Both UTF-16 byte orders are checked through iconv in each direction.
    for (auto [set, name] : {std::pair{CHARSET_UTF16LE, "UTF-16LE"}, std::pair{CHARSET_UTF16BE, "UTF-16BE"}}) {
        std::string cmd = std::string("iconv -f UTF-8 -t ") + name + " " + (dir / "in.txt") + " > " + (dir / "out");
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(convert(text, CHARSET_UTF8, set), read_file(dir / "out")) << name;
        cmd = std::string("iconv -f ") + name + " -t UTF-8 " + (dir / "out") + " > " + (dir / "back");
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Compared with iconv's own round trip rather than with the original text.
        EXPECT_EQ(convert(read_file(dir / "out"), set, CHARSET_UTF8), read_file(dir / "back")) << name;
    }
}

}  // namespace
