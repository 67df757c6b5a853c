// Big integers: storage rules and their log lines, and arithmetic against
// Python's integers (pow, divmod) on random values of RSA sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "crypto/bigint.h"
#include "crypto/impl.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// Exports x as size * 4 bytes, one 32-bit word being 4 bytes, then strips the leading zeros to
// match Python's '%x'. Zero comes out as "0", not as an empty string.
std::string to_hex(bi_ctx* ctx, bigint* x) {
    size_t n = size_t(x->size) * 4;
    bytes b(n);
    bi_export(ctx, x, b.data(), n);
    std::string h = hex(b);
    size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

// An odd-length string gets a leading 0 so unhex sees whole bytes; "5", for example, becomes "05".
bigint* from_hex(bi_ctx* ctx, const std::string& h) {
    bytes b = unhex(h.size() % 2 ? "0" + h : h);
    return bi_import(ctx, b.data(), b.size());
}

// Makes a random value of exactly bits bits. Bits above the top are masked off, the top bit is set
// when top is true, and odd fixes the low bit. For bits = 10 there are two bytes, b[0] &= 0x03 and
// then b[0] |= 0x02.
std::string random_hex(std::mt19937& rng, int bits, bool odd, bool top = true) {
    bytes b = random_bytes(rng, size_t(bits + 7) / 8);
    if (bits % 8) b[0] &= uint8_t((1u << (bits % 8)) - 1);
    if (top) b[0] |= uint8_t(bits % 8 ? 1u << (bits % 8 - 1) : 0x80);
    if (odd) b.back() |= 1;
    else b.back() &= 0xfe;
    std::string h = hex(b);
    size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

// Log lines go to standard error while the echo is on.
struct log_capture {
    // saved keeps the echo setting so take can put it back. take must be called, or the echo and
    // the stderr capture stay on.
    int saved = log_console_echo;
    log_capture() {
        log_console_echo = 100;
        testing::internal::CaptureStderr();
    }
    std::string take() {
        std::string s = testing::internal::GetCapturedStderr();
        log_console_echo = saved;
        return s;
    }
};

// Feeds input to the script on stdin from a temp file and returns its output one line per case, so
// the lines match got by index.
std::vector<std::string> python_lines(const std::string& script, const std::string& input) {
    temp_dir dir;
    write_file(dir.file("in"), bytes(input.begin(), input.end()));
    write_file(dir.file("s.py"), bytes(script.begin(), script.end()));
    std::string out = run("python3 " + dir.file("s.py") + " < " + dir.file("in"));
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(Bigint, ImportExportAndBorrow) {
    bi_ctx* ctx = bi_initialize();
    // The bytes 00 00 01 make the value 1. Leading zero bytes are dropped, which leaves a single
    // word.
    uint8_t in[3] = {0, 0, 1};
    bigint* one = bi_import(ctx, in, 3);
    EXPECT_EQ(one->size, 1);
    EXPECT_EQ(one->words[0], 1u);
    uint8_t out[4];
    bi_export(ctx, one, out, 4);
    EXPECT_EQ(hex(out, 4), "00000001");
    // Too short an output keeps the low bytes.
    bi_export(ctx, from_hex(ctx, "0102030405"), out, 4);
    EXPECT_EQ(hex(out, 4), "02030405");
    int borrow = 0;
    // 5 - 2^32 goes below zero, so borrow is set. The reverse gives 2^32 - 5 = 0xfffffffb with no
    // borrow.
    bigint* r = bi_subtract(ctx, from_hex(ctx, "5"), from_hex(ctx, "100000000"), &borrow);
    EXPECT_EQ(borrow, 1);
    bi_free(ctx, r);
    r = bi_subtract(ctx, from_hex(ctx, "100000000"), from_hex(ctx, "5"), &borrow);
    EXPECT_EQ(borrow, 0);
    EXPECT_EQ(to_hex(ctx, r), "fffffffb");
    // Importing no bytes at all gives zero.
    EXPECT_EQ(to_hex(ctx, bi_import(ctx, nullptr, 0)), "0");
    bi_terminate(ctx);
}

TEST(Bigint, SharedOperandsAreNotChangedInPlace) {
    bi_ctx* ctx = bi_initialize();
    bigint* a = from_hex(ctx, "ffffffff");
    // bi_copy gives the multiply a second reference to a, so the multiply must build a new result
    // and not write into the shared value.
    bigint* twice = bi_int_multiply(ctx, bi_copy(a), 2);
    EXPECT_EQ(to_hex(ctx, twice), "1fffffffe");
    EXPECT_EQ(to_hex(ctx, a), "ffffffff");
    bi_terminate(ctx);
}

TEST(Bigint, ArithmeticMatchesPython) {
    REQUIRE_TOOL("python3");
    std::mt19937 rng(1234);
    bi_ctx* ctx = bi_initialize();
    std::string input;
    std::vector<std::string> got;
    for (int i = 0; i < 300; i++) {
        // 300 random pairs, a of up to 4200 bits and b of up to 2100, each computed here and by
        // Python on the same line of input.
        int abits = 1 + int(rng() % 4200), bbits = 1 + int(rng() % 2100);
        std::string a = random_hex(rng, abits, rng() & 1), b = random_hex(rng, bbits, rng() & 1);
        if (i % 10 == 0) b = "ffffffff" + b;  // top word 0xFFFFFFFF: normalisation factor 1
        if (i % 13 == 0) b = random_hex(rng, 1 + int(rng() % 32), true);  // one-word divisor
        input += a + " " + b + "\n";
        std::string line = to_hex(ctx, bi_multiply(ctx, from_hex(ctx, a), from_hex(ctx, b)));
        line += " " + to_hex(ctx, bi_square(ctx, from_hex(ctx, a)));
        // The last argument of bi_divide picks the quotient (0) or the remainder (1), matching
        // a//b and a%b in the script.
        line += " " + to_hex(ctx, bi_divide(ctx, from_hex(ctx, a), from_hex(ctx, b), 0));
        line += " " + to_hex(ctx, bi_divide(ctx, from_hex(ctx, a), from_hex(ctx, b), 1));
        line += " " + to_hex(ctx, bi_int_multiply(ctx, from_hex(ctx, a), 0xfedcba98u));
        line += " " + to_hex(ctx, bi_int_divide(ctx, from_hex(ctx, a), 0x12345u));
        line += " " + to_hex(ctx, bi_add(ctx, from_hex(ctx, a), from_hex(ctx, b)));
        // Words are 32 bits, so a shift by 3 words is a << 96.
        line += " " + to_hex(ctx, bi_shift_words(ctx, from_hex(ctx, a), 3));
        got.push_back(line);
    }
    auto want = python_lines("import sys\n"
                             "for l in sys.stdin:\n"
                             "  a,b=[int(x,16) for x in l.split()]\n"
                             "  print(' '.join('%x'%v for v in (a*b,a*a,a//b,a%b,a*0xfedcba98,a//0x12345,a+b,a<<96)))\n",
                             input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "case " << i;
    bi_terminate(ctx);
}

// Odd moduli take the Montgomery path, even ones the Barrett path; both must
// equal Python's pow, for e = 65537 and for full-length exponents.
TEST(Bigint, ModPowerMatchesPythonPow) {
    REQUIRE_TOOL("python3");
    std::mt19937 rng(99);
    std::string input;
    std::vector<std::string> got;
    for (bool portable : {false, true})
    for (int bits : {1024, 1088, 1536, 2048, 2112, 3072, 4096})
        for (int i = 0; i < 8; i++) {
            // The second half of the cases forces the portable Montgomery code. The flag is reset
            // after each case, so a failure in one case does not leak into the next.
            mont_force_portable = portable;
            // i below 6 gives odd moduli and i of 6 or 7 even ones. i == 2 makes the base 64 bits
            // longer than m, i == 3 lets its top bit be clear, odd i use e = 0x10001 and i == 4
            // uses a 64-bit exponent.
            bool odd = i < 6;
            std::string m = random_hex(rng, bits, odd);
            std::string base = random_hex(rng, bits + (i == 2 ? 64 : -1), false, i != 3);
            std::string e = i % 2 ? "10001" : random_hex(rng, i == 4 ? 64 : bits, true);
            if (bits > 2048 && !odd && i % 2 == 0) e = random_hex(rng, 300, true);  // keep the slow path quick
            input += base + " " + e + " " + m + "\n";
            bi_ctx* ctx = bi_initialize();
            bigint* mod = from_hex(ctx, m);
            // The modulus is stored in slot 0 for bi_mod_power; bi_free_mod(ctx, 0) releases it
            // before the context ends.
            bi_set_mod(ctx, mod, 0);
            got.push_back(to_hex(ctx, bi_mod_power(ctx, from_hex(ctx, base), from_hex(ctx, e))));
            // The same through a fresh context.
            bigint* r2 = bi_mod_power2(ctx, from_hex(ctx, base), from_hex(ctx, m), from_hex(ctx, e));
            EXPECT_EQ(to_hex(ctx, r2), got.back());
            bi_free_mod(ctx, 0);
            bi_terminate(ctx);
            mont_force_portable = false;
        }
    auto want = python_lines("import sys\n"
                             "for l in sys.stdin:\n"
                             "  b,e,m=[int(x,16) for x in l.split()]\n"
                             "  print('%x'%pow(b,e,m))\n",
                             input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "case " << i;
}

// For moduli of 33 to 2032 bits and x up to 40 bits past twice the modulus length, the reduction
// must equal the remainder from bi_divide.
TEST(Bigint, BarrettReductionMatchesDivision) {
    std::mt19937 rng(8);
    for (int i = 0; i < 200; i++) {
        bi_ctx* ctx = bi_initialize();
        int bits = 33 + int(rng() % 2000);
        std::string m = random_hex(rng, bits, rng() & 1);
        bi_set_mod(ctx, from_hex(ctx, m), 0);
        std::string x = random_hex(rng, 1 + int(rng() % (2 * bits + 40)), false);
        std::string want = to_hex(ctx, bi_divide(ctx, from_hex(ctx, x), from_hex(ctx, m), 1));
        EXPECT_EQ(to_hex(ctx, bi_mod(ctx, from_hex(ctx, x))), want);
        bi_free_mod(ctx, 0);
        bi_terminate(ctx);
    }
}

TEST(Bigint, ZeroDivisorDoesNotTrap) {
    bi_ctx* ctx = bi_initialize();
    // Zero in any width, untrimmed words included, is zero.
    bigint* wide_zero = bi_shift_words(ctx, bi_from_int(ctx, 0), 3);
    wide_zero->size = 4;
    EXPECT_TRUE(bi_is_zero(wide_zero));
    EXPECT_FALSE(bi_is_zero(ctx->radix));
    // Dividing by zero does not trap: the quotient comes out 0 and the remainder is the dividend,
    // 0x1234.
    EXPECT_EQ(to_hex(ctx, bi_divide(ctx, from_hex(ctx, "1234"), wide_zero, 1)), "1234");
    EXPECT_EQ(to_hex(ctx, bi_divide(ctx, from_hex(ctx, "1234"), bi_from_int(ctx, 0), 0)), "0");
    EXPECT_EQ(to_hex(ctx, bi_divide(ctx, from_hex(ctx, "1234"), bi_from_int(ctx, 0), 1)), "1234");
    bi_terminate(ctx);
}

TEST(Bigint, ShiftsByWords) {
    bi_ctx* ctx = bi_initialize();
    // Dropping two words from the words 1, 2, 3, 4 leaves 0x100000002.
    EXPECT_EQ(to_hex(ctx, bi_shift_words_right(ctx, from_hex(ctx, "1000000020000000300000004"), 2)), "100000002");
    // Left by words: zero words at the bottom; the radix shifted by k words is b^(k+1).
    EXPECT_EQ(to_hex(ctx, bi_shift_words(ctx, from_hex(ctx, "12"), 2)), "120000000000000000");
    EXPECT_EQ(to_hex(ctx, bi_shift_words(ctx, ctx->radix, 1)), "10000000000000000");
    EXPECT_EQ(to_hex(ctx, bi_shift_words(ctx, from_hex(ctx, "12"), 0)), "12");
    // Shifting right by more words than x has leaves a single zero word of size 1, not an empty
    // value.
    bigint* z = bi_shift_words_right(ctx, from_hex(ctx, "123456789"), 5);
    EXPECT_EQ(z->size, 1);
    EXPECT_EQ(to_hex(ctx, z), "0");
    bi_terminate(ctx);
}

TEST(Bigint, LeakIsReportedAndTheContextKept) {
    bi_ctx* ctx = bi_initialize();
    bigint* x = bi_from_int(ctx, 5);
    log_capture cap;
    // With x still live, terminate reports one active value and keeps the context. After x is
    // freed, a second terminate logs nothing.
    bi_terminate(ctx);
    std::string log = cap.take();
    EXPECT_NE(log.find("bi_terminate: memory leak - 1 active"), std::string::npos) << log;
    // The context is still usable; once the holder lets go it can end.
    bi_free(ctx, x);
    log_capture cap2;
    bi_terminate(ctx);
    EXPECT_EQ(cap2.take(), "");
}

TEST(Bigint, DoubleFreeIsReportedAndTheFreeListStaysIntact) {
    bi_ctx* ctx = bi_initialize();
    bigint* x = bi_from_int(ctx, 5);
    bigint* y = bi_from_int(ctx, 6);
    // The second free of x is logged and ignored, so free_count stays the same and two later
    // allocations still get distinct records.
    bi_free(ctx, x);
    int free_count = ctx->free_count;
    log_capture cap;
    bi_free(ctx, x);
    std::string log = cap.take();
    EXPECT_NE(log.find("bi_free: double-free"), std::string::npos) << log;
    EXPECT_EQ(ctx->free_count, free_count);
    // The list still hands out distinct records.
    bigint* a = bi_alloc(ctx, 1);
    bigint* b = bi_alloc(ctx, 1);
    EXPECT_NE(a, b);
    bi_free(ctx, a);
    bi_free(ctx, b);
    bi_free(ctx, y);
    bi_terminate(ctx);
}

TEST(Bigint, PermanentRules) {
    bi_ctx* ctx = bi_initialize();
    bigint* x = bi_from_int(ctx, 1);
    // After this copy x has two holders. So bi_permanent refuses with a log line, and
    // bi_depermanent complains that x was not permanent. One free brings x back to one holder,
    // after which it can be made permanent.
    bi_copy(x);
    log_capture cap;
    bi_permanent(x);  // two holders
    bi_depermanent(x);
    std::string log = cap.take();
    EXPECT_NE(log.find("bi_permanent: refs was not 1"), std::string::npos) << log;
    EXPECT_NE(log.find("bi_depermanent: bigint was not permanent 0"), std::string::npos) << log;
    bi_free(ctx, x);
    bi_permanent(x);
    bi_free(ctx, x);  // permanent: untouched
    EXPECT_EQ(x->refs, BI_PERMANENT);
    bi_depermanent(x);
    bi_free(ctx, x);
    bi_terminate(ctx);
}

TEST(Bigint, ThousandOperationsLeaveNoReports) {
    std::mt19937 rng(31);
    log_capture cap;
    bi_ctx* ctx = bi_initialize();
    std::string m = random_hex(rng, 2048, true);
    bi_set_mod(ctx, from_hex(ctx, m), 0);
    // 1000 rounds of power by 65537, multiply and reduce, with the cache cleared every 100 rounds,
    // must end with no log output, so no leak or double-free is reported.
    for (int i = 0; i < 1000; i++) {
        bigint* r = bi_mod_power(ctx, from_hex(ctx, random_hex(rng, 2040, false)), bi_from_int(ctx, 65537));
        r = bi_mod(ctx, bi_multiply(ctx, r, from_hex(ctx, random_hex(rng, 2000, true))));
        bi_free(ctx, r);
        if (i % 100 == 0) bi_clear_cache(ctx);
    }
    bi_free_mod(ctx, 0);
    bi_terminate(ctx);
    EXPECT_EQ(cap.take(), "");
}
