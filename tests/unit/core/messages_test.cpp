/*
 * Checks the message text table and its lookup. Every language must carry the same printf
 * conversions as English, be valid UTF-8 and be empty where English is. The raw pseudo-language
 * follows a fixed "id;text" pattern. core_message_text picks a text by language code and id, and
 * formats or copies it into a bounded buffer. conversions and valid_utf8 are small scanners used
 * only by the table checks.
 */
#include "core/device.h"

#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The printf conversions of a text, in order ("%%" is not one).
std::vector<std::string> conversions(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i++) {
        // Skips flags, width, precision and length characters and then takes the conversion
        // letter, so "%-5.2ld" comes out whole. A '%' at the very end yields just "%" because
        // substr stops at the text's end.
        if (text[i] != '%') continue;
        size_t j = i + 1;
        if (j < text.size() && text[j] == '%') {
            i = j;
            continue;
        }
        while (j < text.size() && std::string("-+ #0123456789.*hlLqjzt").find(text[j]) != std::string::npos) j++;
        out.push_back(text.substr(i, j - i + 1));
        i = j;
    }
    return out;
}

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A
        // continuation byte (0x80-0xBF) or a byte from 0xF8 up gives 0 and fails the check.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence that runs past the end of the text fails too.
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(MessageTexts, EveryTranslationHasTheEnglishConversions) {
    const char* const* en = core_message_table[0].texts;
    std::vector<std::string> codes;
    for (const core_message_language* l = core_message_table; l->code; l++) {
        codes.push_back(l->code);
        for (int id = 1; id < CORE_MSG_COUNT; id++) {
            std::string text = l->texts[id];
            EXPECT_EQ(conversions(text), conversions(en[id])) << l->code << " " << id << ": " << text;
            EXPECT_TRUE(valid_utf8(text)) << l->code << " " << id;
            // A text is empty exactly where the English one is.
            EXPECT_EQ(text.empty(), std::string(en[id]).empty()) << l->code << " " << id;
        }
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "da", "it", "de", "fr", "ja", "es", "zh_cn", "zh_hk", "zh_tw",
                                               "raw"}));
    // Each of ids 16 to 19 takes exactly one %s argument; the raw rule below relies on that.
    for (int id : {16, 17, 18, 19}) EXPECT_EQ(conversions(en[id]), std::vector<std::string>{"%s"});
}

TEST(MessageTexts, RawTextsFollowTheirRule) {
    const char* const* en = core_message_table[0].texts;
    const core_message_language* raw = core_message_table;
    while (raw->code && std::string(raw->code) != "raw") raw++;
    ASSERT_NE(raw->code, nullptr);
    EXPECT_STREQ(raw->texts[0], "raw");
    for (int id = 1; id < CORE_MSG_COUNT; id++) {
        std::string e = en[id];
        if (e.empty()) {
            EXPECT_STREQ(raw->texts[id], "");
            continue;
        }
        // Id 17 "Connecting to %s..." becomes "17;Connecting to {SERVER}...;%s". Id 19 uses {USER}
        // in place of {SERVER}.
        std::string want = std::to_string(id) + ";" + e;
        size_t at = e.find("%s");
        if (at != std::string::npos)
            want = std::to_string(id) + ";" + e.substr(0, at) + (id == 19 ? "{USER}" : "{SERVER}") + e.substr(at + 2) + ";%s";
        EXPECT_EQ(raw->texts[id], want);
    }
    EXPECT_STREQ(raw->texts[17], "17;Connecting to {SERVER}...;%s");
}

TEST(MessageTexts, LookupByLanguageAndId) {
    char buf[64];
    EXPECT_STREQ(core_message_text(buf, sizeof buf, "en", 17 | CORE_MSG_FORMAT, "10.0.0.1"), "Connecting to 10.0.0.1...");
    // An unknown or null language code falls back to English.
    EXPECT_STREQ(core_message_text(nullptr, 0, "xx", 24, nullptr), "Not connected");  // unknown: English
    // zh_tw and zh_hk resolve to the same stored text, which is why the pointers are equal.
    EXPECT_EQ(core_message_text(nullptr, 0, "zh_tw", 24, nullptr), core_message_text(nullptr, 0, "zh_hk", 24, nullptr));
    EXPECT_STREQ(core_message_text(nullptr, 0, "de", 24, nullptr), "Nicht verbunden");
    EXPECT_STREQ(core_message_text(nullptr, 0, nullptr, 24, nullptr), "Not connected");
    // With an argument the text is copied into the buffer, bounded by its size.
    char small[8];
    // With an argument the text is copied and cut to fit the buffer: 13 characters in 8 bytes give
    // 7 and a terminator.
    EXPECT_EQ(core_message_text(small, sizeof small, "en", 24, "x"), small);
    EXPECT_STREQ(small, "Not con");
    EXPECT_STREQ(core_message_text(small, sizeof small, "en", 18 | CORE_MSG_FORMAT, nullptr), "Connect");
    // Id 0 is the language's name.
    EXPECT_STREQ(core_message_text(nullptr, 0, "en", 0, nullptr), "English");
    EXPECT_STREQ(core_message_text(nullptr, 0, "zh_tw", 0, nullptr), core_message_text(nullptr, 0, "zh_hk", 0, nullptr));
    EXPECT_STREQ(core_message_text(buf, sizeof buf, "raw", 0 | CORE_MSG_FORMAT, "x"), "raw");
    // Ids outside the table read as the empty text.
    EXPECT_STREQ(core_message_text(buf, sizeof buf, "en", 99, nullptr), "");
    // -1 with the format flag is still outside the table and gives the empty text.
    EXPECT_STREQ(core_message_text(buf, sizeof buf, "en", -1 | CORE_MSG_FORMAT, "x"), "");
}

}  // namespace
