// Server handshake messages and records for a fresh client. The input is a
// series of chunks [kind][length (2 bytes)][data]: kind 'L' puts the build's
// test server certificate into a Certificate message (so a fuzzed flight can
// get past the certificate check of this build's roots), any other kind
// takes the data as one record (header and body).
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/tls.h"

namespace {

std::vector<uint8_t> load_leaf() {
    std::vector<uint8_t> der;
    if (FILE* f = fopen(FL_BINARY_DIR "/pki/test/leaf_sha256.der", "rb")) {
        uint8_t buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        der.assign(buf, buf + n);
        fclose(f);
    }
    return der;
}

int sink(void*, const uint8_t*, size_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> leaf = load_leaf();
    static const tls_callbacks callbacks = {sink, nullptr, nullptr};
    aes_ctx cipher{};
    tls_context* ctx = nullptr;
    if (tls_client_new(&ctx, nullptr, &cipher, data[0] & 1, &callbacks) != CRYPTO_OK) return 0;
    size_t pos = size ? 1 : 0;
    while (pos + 3 <= size) {
        uint8_t kind = data[pos];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> rec;
        if (kind == 'L') {
            size_t c = leaf.size();
            rec = {22, 3, 3, uint8_t((c + 10) >> 8), uint8_t(c + 10), 11, 0, uint8_t((c + 6) >> 8), uint8_t(c + 6),
                   0, uint8_t((c + 3) >> 8), uint8_t(c + 3), 0, uint8_t(c >> 8), uint8_t(c)};
            rec.insert(rec.end(), leaf.begin(), leaf.end());
        } else {
            rec.assign(data + pos, data + pos + len);
        }
        pos += len;
        if (rec.size() < 5) break;
        // The body exactly as long as its header says (or what is there).
        size_t body_len = size_t(rec[3]) << 8 | rec[4];
        std::vector<uint8_t> body(rec.begin() + 5, rec.end());
        if (body_len <= TLS_MAX_RECORD) body.resize(body_len);
        if (tls_handle_record(ctx, rec.data(), body.data()) != 0 || tls_is_established(ctx)) break;
    }
    tls_context_free(ctx);
    return 0;
}
