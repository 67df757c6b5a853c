// Records for an established record context (fixed keys, both MAC sizes):
// the input is a suite byte, then records back to back.
#include <cstring>
#include <vector>

#include "crypto/tls.h"

namespace {
// Throws away whatever the record layer passes out, reporting 0 for every call.
int sink(void*, const uint8_t*, size_t) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint16_t suites[] = {0x2F, 0x35, 0x3C, 0x3D};
    // The first byte picks the suite by its value modulo 4, so a byte of 6 gives 0x3C.
    uint16_t suite = suites[data[0] % 4];
    aes_ctx cipher{};
    uint8_t key[32], mac[32];
    memset(key, 0x11, sizeof key);
    memset(mac, 0x22, sizeof mac);
    // Both directions share one key buffer; the last argument is 2 for suites 0x2F and 0x3C and 3
    // for the others.
    aes_ctx_init(&cipher, key, key, suite == 0x2F || suite == 0x3C ? 2 : 3);
    // Fixed chaining bytes make each input decrypt the same way on every run.
    memset(cipher.enc_chain, 0x33, 16);
    memset(cipher.dec_chain, 0x33, 16);
    static const tls_callbacks callbacks = {sink, nullptr, nullptr};
    tls_context* ctx = tls_record_new(&callbacks);
    tls_context_bind(ctx, nullptr, &cipher);
    tls_record_set_keys(ctx, suite, mac, mac);
    size_t pos = 1;
    // Any trailing bytes too few for a 5-byte header are ignored.
    while (pos + 5 <= size) {
        std::vector<uint8_t> header(data + pos, data + pos + 5);
        // The big-endian length from header bytes 3 and 4, so 0x01 0x02 gives 258.
        size_t len = size_t(header[3]) << 8 | header[4];
        pos += 5;
        size_t have = size - pos < len ? size - pos : len;
        std::vector<uint8_t> body(data + pos, data + pos + have);
        // A body cut short is padded with zeros up to the header's length: if it claims 100 and 40
        // bytes remain, 60 zeros follow.
        body.resize(len);
        pos += have;
        uint8_t* p = body.data();
        // The loop stops at the first record the opener rejects with a negative result.
        if (tls_open_app_data(ctx, header.data(), &p) < 0) break;
    }
    tls_context_free(ctx);
    return 0;
}
