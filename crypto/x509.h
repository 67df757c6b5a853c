// A small DER reader and an X.509 parser that keep what the TLS client needs
// (issuer and subject reduced to CN, O, OU and serialNumber, the RSA key,
// the signature, a 32-bit serial, subjectAltName DNS names, the validity),
// and a one-level signature check against one CA certificate.
//
// Certificates come from unauthenticated servers: every reader takes the end
// of the object it may read (its enclosing object, at most the received
// bytes) and fails any length that runs past it. Nothing here logs; the TLS
// client turns failures into log lines.
//
// Not here: chain building, date checks, host-name checks, key usage or
// basic constraints, any key type but RSA.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/bigint.h"

enum : uint8_t {
    DER_BOOLEAN = 0x01,
    DER_INTEGER = 0x02,
    DER_BIT_STRING = 0x03,
    DER_OCTET_STRING = 0x04,
    DER_NULL = 0x05,
    DER_OID = 0x06,
    DER_UTF8_STRING = 0x0c,
    DER_PRINTABLE_STRING = 0x13,
    DER_T61_STRING = 0x14,
    DER_IA5_STRING = 0x16,
    DER_UTC_TIME = 0x17,
    DER_GENERALIZED_TIME = 0x18,
    DER_BMP_STRING = 0x1e,
    DER_SEQUENCE = 0x30,
    DER_SET = 0x31,
    DER_EXPLICIT_VERSION = 0xa0,
    DER_EXTENSIONS = 0xa3,
    DER_DNS_NAME = 0x82,
};

// Failures of the certificate calls, beyond CRYPTO_ERR.
enum : int {
    X509_ERR_NOT_ISSUER = -2,     // no certificate, or its issuer is not the CA's subject
    X509_ERR_SIGNATURE = -3,      // the signature does not match
    X509_ERR_SELF_SIGNED = -6,    // as X509_ERR_NOT_ISSUER for a self-signed certificate, or no CA
    X509_ERR_SIG_ALGORITHM = -8,  // a signature algorithm outside the table
};

// Slots of the kept name attributes.
enum : int { X509_CN = 0, X509_O = 1, X509_OU = 2, X509_SERIAL_NUMBER = 3, X509_NAME_SLOTS = 4 };

struct x509_cert {
    char* issuer[X509_NAME_SLOTS];   // NUL-terminated, null when absent
    char* subject[X509_NAME_SLOTS];
    char** alt_dns;                  // null-terminated list, null when none
    int64_t not_before;
    int64_t not_after;
    uint8_t* sig;
    uint16_t sig_len;
    uint8_t sig_type;  // SIG_MD5 .. SIG_SHA512 (crypto/bigint.h)
    int32_t serial;
    rsa_key key;
    bigint* digest;    // of the to-be-signed part, in key.ctx; null without one
};

// DER reader. Each call reads at *pos and may read up to `end` (exclusive),
// advancing *pos. Results: -1 for a tag mismatch or a malformed or
// overlong object.
int asn1_get_length(const uint8_t* buf, size_t end, size_t* pos);
int asn1_next_obj(const uint8_t* buf, size_t end, size_t* pos, uint8_t tag);  // length; *pos at contents
int asn1_skip_obj(const uint8_t* buf, size_t end, size_t* pos, uint8_t tag);  // 0
// INTEGER contents into a new buffer (one leading zero dropped when longer
// than one byte); the length.
int asn1_get_big_int(const uint8_t* buf, size_t end, size_t* pos, uint8_t** out);
// INTEGER as its low 32 bits; 0 or -1.
int asn1_get_int(const uint8_t* buf, size_t end, size_t* pos, int32_t* out);
// UTCTime (YYMMDD read, YY <= 50 is 20YY) or GeneralizedTime (YYYYMMDDHHMMSS;
// a year up to 1901 leaves *t as it was), as local time; 0 or -1.
int asn1_get_time(const uint8_t* buf, size_t end, size_t* pos, int64_t* t);
int asn1_skip_version(const uint8_t* buf, size_t end, size_t* pos);
int asn1_validity(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert);
// x for an OID 2.5.4.x (bytes 55 04 x); 0 for any other OID (skipped).
int asn1_get_name_oid(const uint8_t* buf, size_t end, size_t* pos);
// A text string into a new NUL-terminated buffer (BMPString: low bytes).
int asn1_get_string(const uint8_t* buf, size_t end, size_t* pos, char** out);
// Name: the first CN, O, OU and serialNumber into names[4].
int asn1_name(const uint8_t* buf, size_t end, size_t* pos, char* names[X509_NAME_SLOTS]);
int asn1_public_key(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert);
// Signature algorithm OID into cert->sig_type; X509_ERR_SIG_ALGORITHM for an
// OID outside the table, CRYPTO_ERR for a malformed one.
int asn1_signature_type(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert);
int asn1_signature(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert);
// Walks a SEQUENCE of extensions up to the one whose OID has the given
// contents (subjectAltName: 2.5.29.17); *pos then behind that OID. 0 found,
// -1 not.
int asn1_find_oid(const uint8_t* buf, size_t end, size_t* pos, const uint8_t* oid, size_t oid_len);
int asn1_find_subject_alt_name(const uint8_t* buf, size_t end, size_t* pos);
// Both absent: equal (0); one absent: different; else byte comparison.
int asn1_compare_str(const char* a, const char* b);
// 1 when any of the four kept components differ, else 0.
int asn1_compare_dn(char* const a[X509_NAME_SLOTS], char* const b[X509_NAME_SLOTS]);
// DigestInfo: enters its SEQUENCE, steps over the algorithm SEQUENCE and
// takes the OCTET STRING: its contents (a pointer into buf) and length, *pos
// behind it; -1 when any of them is missing or runs past `end`.
int asn1_digest_info(const uint8_t* buf, size_t end, size_t* pos, const uint8_t** digest);

// Parses the certificate at der[0 .. len). CRYPTO_OK, or X509_ERR_SIG_ALGORITHM
// or CRYPTO_ERR (anything else), the record then released.
// *total_len (when not null) receives the size of the whole certificate.
// With `strict`, a signature type without a digest fails.
int x509_parse(const uint8_t* der, size_t len, size_t* total_len, x509_cert* cert, int strict);
// CRYPTO_OK when `ca` signed `cert`, else an X509_ERR_ code.
int x509_verify(const x509_cert* ca, const x509_cert* cert);
void x509_free(x509_cert* cert);
// The number a certificate lock compares: the serial, unless the signature
// is SHA-256 or stronger and the subject serialNumber starts "7b3d0e91": then
// the hexadecimal number behind it (saturating at 0xFFFFFFFF).
uint32_t x509_cert_number(const x509_cert* cert);

// The two embedded root certificates (DER): CA A for SHA-1-signed server
// certificates, CA B for every other signature type.
extern const uint8_t ca_a_der[];
extern const size_t ca_a_der_len;
extern const uint8_t ca_b_der[];
extern const size_t ca_b_der_len;
