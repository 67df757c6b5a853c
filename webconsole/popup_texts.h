// The table of approval questions by language.
#pragma once
#include <cstdint>

// A first id of 0xFF00 matches the primary language (the id's low byte)
// against the second; otherwise any non-zero id must equal the user's id.
struct popup_lang {
    const char* code;
    uint16_t ids[4];
    const char* title0;  // account approval
    const char* text0;
    const char* title1;  // web-proxy setup
    const char* text1;
};
// Ends with a row whose code is null; "en" (no ids) is the last real row.
extern const popup_lang popup_langs[];
