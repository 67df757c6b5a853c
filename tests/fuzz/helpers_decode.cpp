// Feeds bytes from the network to the address-record check and decoder, and
// text to the character-set decoders, the GSM codec and the unscrambler.
#include "core/helpers.h"
#include "core/recfile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ui_addr_check(data, size)) {
        sockaddr_in sa;
        const unsigned char* text = nullptr;
        if (ui_addr_decode(data, &sa, &text) == 16 && text) {
            // A checked record's text lies inside it.
            if (text + 1 + text[0] > data + data[0]) abort();
        }
        ui_addr_text(data);
    }
    std::vector<char> s(data, data + size);
    s.push_back(0);
    char out[64];
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, sizeof out}) {
        str_utf8_to_latin1(s.data(), out, n);
        str_utf8_to_latin1_ent(s.data(), out, n);
        str_utf8_to_html(s.data(), out, n);
        str_latin1_to_utf8(s.data(), out, n);
        str_token(s.data(), out, n);
        str_quote(s.data(), out, n);
        gsm7_unpack(data, size, size * 8 / 7, out, n);
        uint8_t packed[64];
        gsm7_pack(s.data(), packed, n, nullptr, nullptr);
        recfile_unscramble(s.data(), out, n);
    }
    return 0;
}
