/*
 * Checks plat_tap_name, which turns an adapter text into a kernel interface name of at most 15
 * characters. A braced GUID must hold all 32 hex digits, and becomes "fl" plus its first 13 digits
 * in lower case. A plain name is kept as it is if it fits and has no '/'. A separate test checks
 * that opening a missing interface fails instead of creating one.
 */
#include "platform/tap.h"

#include <gtest/gtest.h>

#include <string>

TEST(PlatformTap, AdapterTextsMapToKernelNames) {
    struct {
        const char* adapter;
        const char* name;  // nullptr: refused
    } cases[] = {
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789AB}", "fl6b2f0c4e1a2b4"},
        {"{00000000-0000-0000-0000-000000000001}", "fl0000000000000"},
        {"fltap0", "fltap0"},
        {"exactly15chars_", "exactly15chars_"},
        {"sixteen_chars_xx", nullptr},
        {"", nullptr},
        {"{6B2F0C4E-1A2B}", nullptr},                          // too few digits
        {"{6B2F0C4E-1A2B-4C3D-9E8F-01234567GGAB}", nullptr},   // not hex, even after the 13th digit
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789ABC}", nullptr},  // 33 digits
        {"{XB2F0C4E-1A2B-4C3D-9E8F-0123456789AB}", nullptr},   // not hex
        {"a/b", nullptr},
    };
    for (auto& c : cases) {
        // 16 bytes hold 15 characters plus the NUL, which is why the 16-character name is refused.
        char name[16] = "";
        bool ok = plat_tap_name(c.adapter, name);
        EXPECT_EQ(ok, c.name != nullptr) << c.adapter;
        if (ok && c.name) {
            EXPECT_EQ(std::string(name), c.name) << c.adapter;
        }
    }
}

TEST(PlatformTap, OpeningNeverCreatesAnInterface) {
    int err = 0;
    EXPECT_EQ(plat_tap_open("fl-no-such-if", &err), -1);
    EXPECT_EQ(err, 2);
}
