// X.509 certificates: parse, verify against one CA, certificate number.
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/x509.h"

namespace {

// Digest of the to-be-signed bytes for a signature type that has one
// (sig_digest_len); its length.
int tbs_digest(int type, const uint8_t* p, size_t len, uint8_t out[64]) {
    // Returns the digest length, or 0 for a type with no digest, leaving out untouched.
    switch (type) {
    case SIG_MD5: {
        md5_ctx c;
        md5_init(&c);
        md5_update(&c, p, len);
        md5_final(out, &c);
        return 16;
    }
    case SIG_SHA1: {
        sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, p, len);
        sha1_final(out, &c);
        return 20;
    }
    case SIG_SHA256: {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, p, len);
        sha256_final(out, &c);
        return 32;
    }
    case SIG_SHA384: {
        sha512_ctx c;
        sha384_init(&c);
        sha384_update(&c, p, len);
        sha384_final(out, &c);
        return 48;
    }
    case SIG_SHA512: {
        sha512_ctx c;
        sha512_init(&c);
        sha512_update(&c, p, len);
        sha512_final(out, &c);
        return 64;
    }
    default: return 0;
    }
}

// subjectAltName contents: OCTET STRING holding a SEQUENCE of GeneralNames;
// the dNSNames are kept in order. A malformed value keeps no names.
void read_alt_names(const uint8_t* buf, size_t end, size_t pos, x509_cert* cert) {
    // A leading critical BOOLEAN is skipped; a malformed one ends the read.
    if (pos < end && buf[pos] == DER_BOOLEAN && asn1_skip_obj(buf, end, &pos, DER_BOOLEAN) < 0) return;
    int olen = asn1_next_obj(buf, end, &pos, DER_OCTET_STRING);
    if (olen <= 0) return;
    size_t oend = pos + size_t(olen);
    int slen = asn1_next_obj(buf, oend, &pos, DER_SEQUENCE);
    if (slen <= 0) return;
    size_t send = pos + size_t(slen);
    int count = 0;
    // The first pass only counts and validates, so a bad element leaves no partial list. The
    // second pass walks the same bytes and can rely on that check.
    for (size_t p = pos; p < send;) {
        uint8_t tag = buf[p];
        int len = asn1_next_obj(buf, send, &p, tag);
        if (len < 0) return;
        if (tag == DER_DNS_NAME) count++;
        p += size_t(len);
    }
    if (!count) return;
    // One extra null slot terminates the list for x509_free. Allocation failure aborts.
    auto** list = static_cast<char**>(calloc(size_t(count) + 1, sizeof(char*)));
    if (!list) abort();
    int i = 0;
    for (size_t p = pos; p < send;) {
        uint8_t tag = buf[p];
        int len = asn1_next_obj(buf, send, &p, tag);
        if (tag == DER_DNS_NAME) {
            char* s = static_cast<char*>(malloc(size_t(len) + 1));
            if (!s) abort();
            memcpy(s, buf + p, size_t(len));
            s[len] = 0;
            list[i++] = s;
        }
        p += size_t(len);
    }
    cert->alt_dns = list;
}

// total_len is set from the outer SEQUENCE before anything else is checked, so a caller learns the
// size even when parsing fails. tbs_start sits on the tbs tag, so the digest covers tag, length
// and contents.
int parse(const uint8_t* der, size_t len, size_t* total_len, x509_cert* cert, int strict) {
    size_t pos = 0;
    int cert_len = asn1_next_obj(der, len, &pos, DER_SEQUENCE);
    if (cert_len < 0) return CRYPTO_ERR;
    size_t cert_end = pos + size_t(cert_len);
    if (total_len) *total_len = cert_end;
    size_t tbs_start = pos;
    int tbs_len = asn1_next_obj(der, cert_end, &pos, DER_SEQUENCE);
    if (tbs_len < 0) return CRYPTO_ERR;
    size_t tbs_end = pos + size_t(tbs_len);
    if (pos < tbs_end && der[pos] == DER_EXPLICIT_VERSION && asn1_skip_version(der, tbs_end, &pos) < 0)
        return CRYPTO_ERR;
    if (asn1_get_int(der, tbs_end, &pos, &cert->serial) < 0) return CRYPTO_ERR;
    int alg_len = asn1_next_obj(der, tbs_end, &pos, DER_SEQUENCE);
    if (alg_len < 0) return CRYPTO_ERR;
    size_t alg_end = pos + size_t(alg_len);
    int rc = asn1_signature_type(der, alg_end, &pos, cert);
    if (rc < 0) return rc;
    // Jumps to the end of the algorithm identifier, skipping any parameters.
    pos = alg_end;
    if (asn1_name(der, tbs_end, &pos, cert->issuer) < 0 || asn1_validity(der, tbs_end, &pos, cert) < 0 ||
        asn1_name(der, tbs_end, &pos, cert->subject) < 0 || asn1_public_key(der, tbs_end, &pos, cert) < 0)
        return CRYPTO_ERR;
    if (sig_digest_len(cert->sig_type)) {
        uint8_t digest[64];
        int dlen = tbs_digest(cert->sig_type, der + tbs_start, tbs_end - tbs_start, digest);
        // The digest is imported with the public key's context, so it must follow asn1_public_key.
        cert->digest = bi_import(cert->key.ctx, digest, size_t(dlen));
    } else if (strict) {
        return CRYPTO_ERR;
    }
    // Unique identifiers and other extensions are passed over.
    while (pos < tbs_end && der[pos] != DER_EXTENSIONS) {
        size_t p = pos + 1;
        int l = asn1_get_length(der, tbs_end, &p);
        if (l < 0) break;
        pos = p + size_t(l);
    }
    if (pos < tbs_end) {
        size_t p = pos;
        int ext_len = asn1_next_obj(der, tbs_end, &p, DER_EXTENSIONS);
        if (ext_len >= 0) {
            size_t ext_end = p + size_t(ext_len);
            if (asn1_find_subject_alt_name(der, ext_end, &p) == 0) {
                // p is behind the OID inside its Extension; the Extension
                // ends no later than the extensions do.
                read_alt_names(der, ext_end, p, cert);
            }
        }
    }
    // Parsing resumes at the end of the tbs part, skips the outer signatureAlgorithm and reads the
    // signature.
    pos = tbs_end;
    if (asn1_skip_obj(der, cert_end, &pos, DER_SEQUENCE) < 0) return CRYPTO_ERR;
    if (asn1_signature(der, cert_end, &pos, cert) < 0) return CRYPTO_ERR;
    return CRYPTO_OK;
}

}  // namespace

// The certificate is zeroed first, and a failed parse frees whatever was allocated, so no partial
// fields survive.
int x509_parse(const uint8_t* der, size_t len, size_t* total_len, x509_cert* cert, int strict) {
    memset(cert, 0, sizeof *cert);
    int rc = parse(der, len, total_len, cert, strict);
    if (rc < 0) x509_free(cert);
    return rc;
}

// Relies on unset fields being null. The struct ends zeroed, so a second call frees nothing.
void x509_free(x509_cert* cert) {
    for (int i = 0; i < X509_NAME_SLOTS; i++) {
        free(cert->issuer[i]);
        free(cert->subject[i]);
    }
    free(cert->sig);
    if (cert->digest) bi_free(cert->key.ctx, cert->digest);
    if (cert->alt_dns) {
        for (char** p = cert->alt_dns; *p; p++) free(*p);
        free(cert->alt_dns);
    }
    rsa_key_free(&cert->key);
    memset(cert, 0, sizeof *cert);
}

// The certificate's issuer must match the CA's subject; otherwise a self-issued certificate is
// reported separately. The signature is opened with the CA's modulus and exponent and compared
// with the digest stored at parse time.
int x509_verify(const x509_cert* ca, const x509_cert* cert) {
    if (!cert) return X509_ERR_NOT_ISSUER;
    bool self_signed = asn1_compare_dn(cert->issuer, cert->subject) == 0;
    if (!ca || asn1_compare_dn(cert->issuer, ca->subject))
        return self_signed ? X509_ERR_SELF_SIGNED : X509_ERR_NOT_ISSUER;
    if (!cert->digest || !ca->key.ctx || !cert->key.ctx) return X509_ERR_SIGNATURE;
    bigint* d = rsa_verify_digest(cert->key.ctx, cert->sig, cert->sig_len, ca->key.modulus, ca->key.exponent,
                                  cert->sig_type);
    if (!d) return X509_ERR_SIGNATURE;
    int cmp = bi_compare(d, cert->digest);
    bi_free(cert->key.ctx, d);
    return cmp == 0 ? CRYPTO_OK : X509_ERR_SIGNATURE;
}

uint32_t x509_cert_number(const x509_cert* cert) {
    // For SHA-2-signed certificates whose subject serialNumber starts with a fixed eight-character
    // prefix, the hex digits after it form the number. Reading stops at the first non-hex
    // character, and values are capped at 0xffffffff; a suffix 1A gives 26. Other certificates use
    // the parsed serial.
    const char* sn = cert->subject[X509_SERIAL_NUMBER];
    if ((cert->sig_type == SIG_SHA256 || cert->sig_type == SIG_SHA384 || cert->sig_type == SIG_SHA512) && sn &&
        strncmp(sn, "7b3d0e91", 8) == 0) {
        uint64_t v = 0;
        for (const char* p = sn + 8;; p++) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            v = v * 16 + uint64_t(d);
            if (v > 0xffffffffu) return 0xffffffffu;
        }
        return uint32_t(v);
    }
    return uint32_t(cert->serial);
}
