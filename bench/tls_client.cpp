// The TLS client's costs next to OpenSSL's.
//   tls_client handshakes PORT PKI_DIR
//       full handshakes against a server on 127.0.0.1:PORT, ours and OpenSSL's
//       client doing the same handshake (bench/openssl_client.h) in
//       alternating rounds: handshakes per second and client CPU (user plus
//       system) per handshake.
//   tls_client records PKI_DIR
//       record-layer throughput on 4 KiB records, protect plus open, for
//       AES128-SHA and AES128-SHA256, next to an in-process OpenSSL client
//       and server over a memory BIO pair (the same work: each record is
//       encrypted and MACed once and decrypted and checked once).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/openssl_client.h"
#include "crypto/tls.h"

namespace {

int g_fd = -1;

int send_all(void*, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = send(g_fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

bool recv_all(uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = recv(g_fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool one_handshake(int port) {
    g_fd = bench::loopback_connect(port);
    bool ok = g_fd >= 0;
    aes_ctx cipher{};
    tls_context* ctx = nullptr;
    static const tls_callbacks callbacks = {send_all, nullptr, nullptr};
    ok = ok && tls_client_new(&ctx, nullptr, &cipher, 0, &callbacks) == CRYPTO_OK;
    static uint8_t body[TLS_MAX_RECORD + 1];
    while (ok && !tls_is_established(ctx)) {
        uint8_t h[5];
        ok = recv_all(h, 5);
        size_t len = size_t(h[3]) << 8 | h[4];
        ok = ok && len <= TLS_MAX_RECORD && recv_all(body, len) && tls_handle_record(ctx, h, body) == 0;
    }
    if (ctx) tls_close(&ctx);
    close(g_fd);
    return ok;
}

// Handshakes per second over one sample, and CPU milliseconds per handshake
// into `cpu_ms`; 0 when a handshake fails.
double handshake_rate(const std::function<bool()>& once, std::vector<double>& cpu_ms) {
    long n = 0;
    double cpu0 = bench::cpu_seconds();
    auto start = bench::clk::now();
    double real = 0;
    while ((real = bench::since(start)) < bench::seconds(1.0) || n == 0) {
        if (!once()) {
            fprintf(stderr, "handshake failed\n");
            return 0;
        }
        n++;
    }
    cpu_ms.push_back(1000 * (bench::cpu_seconds() - cpu0) / double(n));
    return double(n) / real;
}

int handshakes(int port, const std::string& pki) {
    bench::openssl_client peer("AES128-SHA", pki);
    std::vector<double> our_cpu, peer_cpu;
    auto r = bench::alternate({[&] { return handshake_rate([&] { return one_handshake(port); }, our_cpu); },
                               [&] { return handshake_rate([&] { return peer.handshake(port); }, peer_cpu); }});
    for (const auto& side : r)
        if (std::find(side.begin(), side.end(), 0.0) != side.end()) return 1;
    // Our side does less here: it checks the server certificate's signature
    // against the embedded CA, where OpenSSL's client builds and validates
    // the whole chain (validity, constraints, purpose); the line says so.
    bench::figure("Full handshakes per second (one s_server, TLS 1.2, AES128-SHA; fernlock checks the leaf's "
                  "signature by its embedded CA, openssl validates the full chain)",
                  r[0], "openssl", r[1], "/s", 1);
    bench::figure("Client CPU per full handshake (user + system)", our_cpu, "openssl", peer_cpu, "ms", 3);
    return 0;
}

// --- record layer ---------------------------------------------------------

std::vector<uint8_t> g_wire;
int to_wire(void*, const uint8_t* p, size_t n) {
    g_wire.assign(p, p + n);
    return 0;
}

// Ours: a record context pair with the suite's keys; protect on one side,
// open on the other.
std::function<void()> ours(uint16_t suite) {
    static aes_ctx ca, cb;
    static tls_context *a, *b;
    static std::vector<uint8_t> buf(TLS_HEADROOM + 4096 + TLS_TAILROOM), body;
    uint8_t k[32], m1[32], m2[32], iv[16];
    memset(k, 1, 32);
    memset(m1, 2, 32);
    memset(m2, 3, 32);
    memset(iv, 4, 16);
    if (a) tls_context_free(a);
    if (b) tls_context_free(b);
    a = tls_record_new();
    b = tls_record_new();
    tls_context_bind(a, nullptr, &ca);
    tls_context_bind(b, nullptr, &cb);
    tls_record_set_keys(a, suite, m1, m2);
    tls_record_set_keys(b, suite, m2, m1);
    aes_ctx_init(&ca, k, k, 2);
    aes_ctx_init(&cb, k, k, 2);
    memcpy(ca.enc_chain, iv, 16);
    memcpy(cb.dec_chain, iv, 16);
    a->send = to_wire;
    return [] {
        tls_send_app_data(a, buf.data() + TLS_HEADROOM, 4096);
        body.assign(g_wire.begin() + 5, g_wire.end());
        uint8_t* p = body.data();
        if (tls_open_app_data(b, g_wire.data(), &p) != 4096) abort();
    };
}

struct ossl_pair {
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    SSL *s = nullptr, *c = nullptr;
    ~ossl_pair() {
        SSL_free(s);
        SSL_free(c);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
    }
};

std::function<void()> openssl(const std::string& pki, const char* cipher, ossl_pair& p) {
    p.sctx = SSL_CTX_new(TLS_server_method());
    p.cctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* x : {p.sctx, p.cctx}) {
        SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(x, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(x, cipher);
        // Plain MAC-then-encrypt records, as the client does.
        SSL_CTX_set_options(x, SSL_OP_NO_ENCRYPT_THEN_MAC);
    }
    SSL_CTX_use_certificate_file(p.sctx, (pki + "/leaf_sha256.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(p.sctx, (pki + "/leaf_sha256.key").c_str(), SSL_FILETYPE_PEM);
    p.s = SSL_new(p.sctx);
    p.c = SSL_new(p.cctx);
    BIO *bc, *bs;
    BIO_new_bio_pair(&bc, 1 << 16, &bs, 1 << 16);
    SSL_set_bio(p.c, bc, bc);
    SSL_set_bio(p.s, bs, bs);
    SSL_set_connect_state(p.c);
    SSL_set_accept_state(p.s);
    for (int i = 0; i < 100 && (!SSL_is_init_finished(p.c) || !SSL_is_init_finished(p.s)); i++) {
        SSL_do_handshake(p.c);
        SSL_do_handshake(p.s);
    }
    if (!SSL_is_init_finished(p.c)) {
        ERR_print_errors_fp(stderr);
        abort();
    }
    static uint8_t data[4096], in[4096];
    SSL* c = p.c;
    SSL* s = p.s;
    return [c, s] {
        if (SSL_write(c, data, 4096) != 4096 || SSL_read(s, in, 4096) != 4096) abort();
    };
}

int records(const std::string& pki) {
    struct row {
        uint16_t suite;
        const char* cipher;
        const char* name;
    } rows[] = {{0x2F, "AES128-SHA", "AES-128-CBC + HMAC-SHA-1"}, {0x3C, "AES128-SHA256", "AES-128-CBC + HMAC-SHA-256"}};
    for (const auto& r : rows) {
        ossl_pair pair;
        auto theirs = openssl(pki, r.cipher, pair);
        auto mine = ours(r.suite);
        const double mb = 4096.0 / 1e6;
        auto sample = [mb](const std::function<void()>& fn) {
            return [mb, &fn] { return mb * bench::rate(fn, bench::seconds(0.2)); };
        };
        auto samples = bench::alternate({sample(mine), sample(theirs)});
        bench::figure(std::string("Record layer ") + r.name + ", 4KiB records", samples[0], "openssl", samples[1],
                      "MB/s", 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "handshakes") return handshakes(atoi(argv[2]), argv[3]);
    if (argc == 3 && std::string(argv[1]) == "records") return records(argv[2]);
    fprintf(stderr, "usage: tls_client handshakes PORT PKI_DIR | records PKI_DIR\n");
    return 1;
}
