// Data-tunnel record protection on one core: records of one size sealed
// under keys split from tunnel key material, in either record format.
// Usage: tunnel_crypto tls|pxp|libssl SIZE SECONDS; prints the rate in MB/s
// (10^6 payload bytes a second). "libssl" is the peer of "tls": OpenSSL's
// stitched AES-128-CBC-HMAC-SHA1 sealing whole TLS 1.2 records as its TLS
// stack does (a random explicit IV from its generator, the MAC over sequence
// number and header, padding), checked first to give the very bytes ours
// gives for the same key, chain, IV and payload. bench/tunnel_crypto.sh sets
// them next to each other and to `openssl speed`.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "crypto/aes.h"
#include "crypto/tls.h"
#include "relay/tunnel_keys.h"
#include "serverlink/records.h"
#include "serverlink/wire.h"

namespace {

constexpr size_t IV = 16, MAC = 20, HEAD = 5;

std::vector<uint8_t> g_sent;  // the record ours sent for the check

int keep(void*, const uint8_t* p, size_t n) {
    g_sent.assign(p, p + n);
    return 0;
}

int drop(void*, const uint8_t*, size_t) { return 0; }

// OpenSSL's stitched cipher in its TLS record mode, keyed as our sealing side.
struct libssl_sealer {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint64_t seq = 0;

    libssl_sealer(const tunnel_keys& k, const uint8_t chain[16]) {
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc_hmac_sha1(), nullptr, k.client_key, chain);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, int(k.mac_len), const_cast<uint8_t*>(k.client_mac));
    }
    ~libssl_sealer() { EVP_CIPHER_CTX_free(ctx); }

    // Seals len payload bytes at rec + HEAD + IV in place, the explicit IV
    // block (rec + HEAD) already there; the record's length.
    size_t seal(uint8_t* rec, size_t len) {
        uint8_t aad[13];
        for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq >> (56 - 8 * i));
        seq++;
        aad[8] = 23, aad[9] = 3, aad[10] = 3;
        aad[11] = uint8_t((IV + len) >> 8), aad[12] = uint8_t(IV + len);
        int pad = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, sizeof aad, aad);
        size_t body = IV + len + size_t(pad);
        rec[0] = 23, rec[1] = 3, rec[2] = 3, rec[3] = uint8_t(body >> 8), rec[4] = uint8_t(body);
        if (pad <= 0 || EVP_Cipher(ctx, rec + HEAD, rec + HEAD, unsigned(body)) <= 0) return 0;
        return HEAD + body;
    }
};

// Ours seals one record; OpenSSL, given our chain and the IV block ours
// chose (read back from the record), must give the same bytes.
bool same_records(const tunnel_keys& k, tls_context* ctx, aes_ctx* cipher, size_t size) {
    uint8_t chain[16];
    memcpy(chain, cipher->enc_chain, 16);
    std::vector<uint8_t> buf(KS_MSG_HEADROOM + size + KS_MSG_TAILROOM);
    for (size_t i = 0; i < size; i++) buf[KS_MSG_HEADROOM + i] = uint8_t(i * 7);
    std::vector<uint8_t> plain(buf.begin() + KS_MSG_HEADROOM, buf.begin() + long(KS_MSG_HEADROOM + size));
    if (tls_send_app_data(ctx, buf.data() + KS_MSG_HEADROOM, size) != 0 || g_sent.size() < HEAD + IV) return false;
    uint8_t iv[16];
    aes_ctx d{};
    aes_ctx_init(&d, k.client_key, k.client_key, 2);
    d.decrypt(&d, g_sent.data() + HEAD, iv);
    for (int i = 0; i < 16; i++) iv[i] ^= chain[i];
    std::vector<uint8_t> rec(HEAD + IV + size + MAC + 16);
    memcpy(rec.data() + HEAD, iv, IV);
    memcpy(rec.data() + HEAD + IV, plain.data(), size);
    libssl_sealer peer(k, chain);
    size_t n = peer.seal(rec.data(), size);
    return n == g_sent.size() && memcmp(rec.data(), g_sent.data(), n) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s tls|pxp|libssl SIZE SECONDS\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    bool link = mode == "pxp";
    size_t size = size_t(atol(argv[2]));
    double secs = atof(argv[3]);
    if (size < 8 || size > 8000) return 2;
    tunnel_setup_record s;
    tunnel_setup_init(&s, 0, true);
    tunnel_keys k;
    if (tunnel_keys_derive(s, link ? TUNNEL_FORMAT_LINK : TUNNEL_FORMAT_TLS12, &k) != 0) return 1;
    aes_ctx cipher{};
    const tls_callbacks callbacks = {mode == "libssl" ? keep : drop, nullptr, nullptr};
    tls_context* ctx = tls_record_new(&callbacks);
    if (link) tunnel_keys_apply_link(k, &cipher, true);
    else tunnel_keys_apply_tls(k, ctx, &cipher, true);
    // A message of `size` bytes in all (header included), as a frame travels.
    std::vector<uint8_t> buf(KS_MSG_HEADROOM + size + KS_MSG_TAILROOM, 0x42);
    uint8_t* msg = buf.data() + KS_MSG_HEADROOM;
    std::function<void()> one;
    libssl_sealer* peer = nullptr;
    if (mode == "libssl") {
        if (k.suite != 0x2F || !same_records(k, ctx, &cipher, size)) {
            fprintf(stderr, "OpenSSL's record differs from ours\n");
            return 1;
        }
        peer = new libssl_sealer(k, cipher.enc_chain);
        uint8_t* rec = msg - HEAD - IV;
        one = [=] {
            memset(msg, 0, KS_HDR);
            RAND_bytes(rec + HEAD, IV);
            peer->seal(rec, size);
        };
    } else if (link) {
        one = [&] {
            memset(msg, 0, KS_HDR);
            ks_zid_pxp_seal(&cipher, msg, size - KS_HDR);
        };
    } else {
        one = [&] {
            memset(msg, 0, KS_HDR);
            tls_send_app_data(ctx, msg, size);
        };
    }
    double per_second = bench::rate(one, secs);
    printf("%.1f\n", per_second * double(size) / 1e6);
    delete peer;
    tls_context_free(ctx);
    return 0;
}
