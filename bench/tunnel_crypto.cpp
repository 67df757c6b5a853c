// Data-tunnel record protection on one core: records of one size sealed
// under keys split from tunnel key material, in either record format.
// Usage: tunnel_crypto tls|pxp SIZE SECONDS; prints the rate in MB/s (10^6
// payload bytes a second). bench/tunnel_crypto.sh sets it next to OpenSSL.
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

int drop(void*, const uint8_t*, size_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s tls|pxp SIZE SECONDS\n", argv[0]);
        return 2;
    }
    bool tls = strcmp(argv[1], "tls") == 0;
    size_t size = size_t(atol(argv[2]));
    double secs = atof(argv[3]);
    if (size < 8 || size > 8000) return 2;
    tunnel_setup s;
    tunnel_setup_init(&s, 0, true);
    tunnel_keys k;
    if (tunnel_keys_derive(s, tls ? TUNNEL_FORMAT_TLS12 : TUNNEL_FORMAT_LINK, &k) != 0) return 1;
    aes_ctx cipher{};
    static const tls_callbacks callbacks = {drop, nullptr, nullptr};
    tls_context* ctx = tls_record_new(&callbacks);
    if (tls) tunnel_keys_apply_tls(k, ctx, &cipher, true);
    else tunnel_keys_apply_link(k, &cipher, true);
    // A message of `size` bytes in all (header included), as a frame travels.
    std::vector<uint8_t> buf(KS_MSG_HEADROOM + size + KS_MSG_TAILROOM, 0x42);
    uint8_t* msg = buf.data() + KS_MSG_HEADROOM;
    size_t payload = size - KS_HDR;
    double per_second = bench::rate(
        [&] {
            memset(msg, 0, KS_HDR);
            if (tls) tls_send_app_data(ctx, msg, size);
            else ks_zid_pxp_seal(&cipher, msg, payload);
        },
        secs);
    printf("%.1f\n", per_second * double(size) / 1e6);
    tls_context_free(ctx);
    return 0;
}
