// Feeds the CODESYS adapter: the input is a series of chunks, each a header
// byte (bit 0: from the device, the rest: length) and that many bytes, so
// client and device inputs interleave in every order.
#include <algorithm>
#include <cstdlib>

#include "relay/adapters.h"

namespace {

int take(void*, uint8_t, const uint8_t*, size_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codesys_state s;
    if (!codesys_init(&s, true, {take, nullptr})) return 0;
    size_t pos = 0;
    while (pos < size) {
        uint8_t h = data[pos++];
        size_t n = std::min(size - pos, size_t(h >> 1));
        if (h & 1) codesys_from_device(&s, data + pos, n);
        else codesys_from_client(&s, data + pos, n);
        pos += n;
        if (s.fill > CODESYS_BUFFER || s.outstanding > CODESYS_RING || s.mode > CODESYS_THROTTLED) abort();
    }
    codesys_free(&s);
    return 0;
}
