#include "core/gsm7.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

// Packed forms worked out from the packing rule and the alphabet tables of
// 3GPP TS 23.038; hellohello is its well-known example, and the extension
// characters and the whole alphabet row agree with an independent codec (the
// npm package gsm7, whose README holds the "This ~is" example).
TEST(Gsm7, PacksAndUnpacksTheAlphabetAndItsExtension) {
    struct row {
        const char* text;
        const char* packed;
        size_t septets;
        int unmapped;
        const char* back;  // the unpacked text, when not the text itself
    };
    const row rows[] = {
        {"hellohello", "e8329bfd4697d9ec37", 10, 0, nullptr},
        {"This ~is a ^test for GSM7 {decoder}.",
         "54747a0edaf4d2735018b4a1d0cb733ac8fc96838ed3e60db44191cbe337b92cdfa45c", 40, 0, nullptr},
        {"€[]|\\", "9bf286b7f16d809b17", 10, 0, nullptr},
        {"ΔΦΓΛΩΠΨΣΘΞ@£$¥èéùìòÇØøÅåÆæßÉ¤¡ÄÖÑÜ§¿äöñüà",
         "10c98452b15c30190d202018100a860322b160381e9c8ee743026eb95def17bce7f7fd7f", 41, 0, nullptr},
        {"12345678", "31d98c56b3dd70", 8, 0, nullptr},  // eight septets in seven octets
        {"@", "00", 1, 0, nullptr},
        {"€", "9b32", 2, 0, nullptr},                // escape, 0x65
        {"[]", "1bdec607", 4, 0, nullptr},         // escape 0x3C, escape 0x3E
        {"ΔΩ£", "904a00", 3, 0, nullptr},              // 0x10, 0x15, 0x01: Greek capitals of the main table
        {"a\xe2\x82\xaa", "e11f", 2, 1, "a?"},       // the shekel sign is not in the alphabet
        {"", "", 0, 0, nullptr},
    };
    for (const row& r : rows) {
        uint8_t out[64];
        size_t septets = 99;
        int unmapped = -1;
        size_t n = gsm7_pack(r.text, out, sizeof out, &septets, &unmapped);
        EXPECT_EQ(hex(out, n), r.packed) << r.text;
        EXPECT_EQ(septets, r.septets) << r.text;
        EXPECT_EQ(unmapped, r.unmapped) << r.text;
        char text[128];
        gsm7_unpack(out, n, septets, text, sizeof text);
        EXPECT_STREQ(text, r.back ? r.back : r.text) << r.text;
    }
}

TEST(Gsm7, StopsAtTheBufferAndUnknownEscapes) {
    // Two octets hold two septets; the third character and an escape pair
    // that would straddle the end are left out whole.
    uint8_t out[2];
    size_t septets;
    EXPECT_EQ(gsm7_pack("abc", out, sizeof out, &septets, nullptr), 2u);
    EXPECT_EQ(septets, 2u);
    EXPECT_EQ(gsm7_pack("a€", out, sizeof out, &septets, nullptr), 1u);
    EXPECT_EQ(septets, 1u);

    // Escape + 'A' (0x41, no extension) shows the main table's 'A'; an escape
    // as the last septet shows nothing.
    uint8_t esc_a[] = {0x9b, 0x20};  // 0x1b, 0x41
    char text[8];
    gsm7_unpack(esc_a, sizeof esc_a, 2, text, sizeof text);
    EXPECT_STREQ(text, "A");
    gsm7_unpack(esc_a, sizeof esc_a, 1, text, sizeof text);
    EXPECT_STREQ(text, "");
    // A septet count beyond the octets given is held to them; a small output
    // keeps whole characters only.
    uint8_t hello[] = {0xe8, 0x32, 0x9b, 0xfd, 0x06};
    EXPECT_EQ(gsm7_unpack(hello, sizeof hello, 100, text, sizeof text), 5u);
    EXPECT_STREQ(text, "hello");
    uint8_t pound[] = {0x01};
    EXPECT_EQ(gsm7_unpack(pound, 1, 1, text, 2), 0u);  // "£" needs two bytes
}
