// Bytes as letter pairs: 'a' + the low four bits, then 'a' + the high four
// bits. Letters only, so the text passes every separator of the browser
// messages and of the store unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void letter_pair_put(std::string* out, uint8_t b);
// False for an odd length or a letter outside 'a' to 'p'.
bool letter_pairs_read(const char* text, size_t len, std::vector<uint8_t>* out);
