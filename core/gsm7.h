// The GSM 7-bit default alphabet with its escape extension table (3GPP TS
// 23.038): texts to packed septets and back. Texts are UTF-8.
//
// Septets are packed least significant bit first, eight septets in seven
// octets. A character of the extension table takes two septets (27, then its
// code). A character the alphabet lacks is sent as '?' and counted.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int GSM7_ESCAPE = 27;

// Packs text into out (at most size octets); stops before a character whose
// septets would not fit. Returns the octets written; *septets gets the number
// of septets packed (the last octet may hold unused bits), *unmapped the
// characters sent as '?'. Either out-pointer may be null.
size_t gsm7_pack(const char* text, uint8_t* out, size_t size, size_t* septets, int* unmapped);
// Unpacks `septets` septets from in (of in_len octets) into a terminated
// UTF-8 text of at most size - 1 bytes; a character that does not fit ends
// it. An escape followed by a code the extension table lacks gives the main
// table's character for that code. Returns the bytes written.
size_t gsm7_unpack(const uint8_t* in, size_t in_len, size_t septets, char* out, size_t size);
