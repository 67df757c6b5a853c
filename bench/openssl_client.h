// OpenSSL's client doing the handshake ours does, as the peer of the
// handshake figures: TLS 1.2 only, one RSA key-exchange suite, no session
// resumption or ticket, no extended master secret, no encrypt-then-MAC, the
// server's certificate checked against the build's roots, and a new TCP
// connection (TCP_NODELAY) for every full handshake, closed without an alert.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
inline int loopback_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class openssl_client {
public:
    // `suite` in OpenSSL's naming (e.g. "AES128-SHA"); `pki_dir` holds caA.pem and caB.pem.
    openssl_client(const char* suite, const std::string& pki_dir) : suite_(suite) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        // Level 0: the roots may be signed with SHA-1, which ours accepts.
        SSL_CTX_set_cipher_list(ctx_, (std::string(suite) + ":@SECLEVEL=0").c_str());
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_EXTENDED_MASTER_SECRET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        for (const char* root : {"caA.pem", "caB.pem"})
            SSL_CTX_load_verify_locations(ctx_, (pki_dir + "/" + root).c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ~openssl_client() { SSL_CTX_free(ctx_); }
    openssl_client(const openssl_client&) = delete;
    openssl_client& operator=(const openssl_client&) = delete;

    // One full handshake on a new connection; false (with the reason printed)
    // when it fails or is not the handshake ours does.
    bool handshake(int port) {
        int fd = loopback_connect(port);
        if (fd < 0) return false;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) == 1;
        if (!ok) {
            ERR_print_errors_fp(stderr);
        } else if (SSL_version(ssl) != TLS1_2_VERSION || suite_ != SSL_get_cipher_name(ssl) || SSL_session_reused(ssl) ||
                   SSL_get_extms_support(ssl) == 1) {
            fprintf(stderr, "openssl client: not the handshake ours does (%s, %s)\n", SSL_get_version(ssl),
                    SSL_get_cipher_name(ssl));
            ok = false;
        }
        SSL_free(ssl);
        close(fd);
        return ok;
    }

private:
    std::string suite_;
    SSL_CTX* ctx_ = nullptr;
};

}  // namespace bench
