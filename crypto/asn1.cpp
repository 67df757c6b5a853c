// Bounded DER reader: every length is compared with the end of the object
// that holds it before anything is read behind it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "crypto/x509.h"

namespace {

// An allocation failure is logged and ends the process, so callers of checked_malloc never see
// null.
[[noreturn]] void out_of_memory() {
    log_error("asn1: out of memory");
    abort();
}

void* checked_malloc(size_t n) {
    // A zero-byte request still allocates one byte, so an empty INTEGER or signature yields a
    // non-null buffer that the caller can free.
    void* p = malloc(n ? n : 1);
    if (!p) out_of_memory();
    return p;
}

bool digits(const uint8_t* p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Returns the decimal value of n ASCII digits without checking them; callers run digits first. For
// "0712" with n 4 it gives 712.
int num(const uint8_t* p, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
    return v;
}

}  // namespace

// Reads a DER length at *pos and advances *pos past it. The result is also bounded by the bytes
// left before end. Example: the bytes 82 01 00 give n 2 and length 256, which is accepted only
// when at least 256 bytes follow.
int asn1_get_length(const uint8_t* buf, size_t end, size_t* pos) {
    if (*pos >= end) return CRYPTO_ERR;
    uint8_t b = buf[(*pos)++];
    size_t len;
    if (!(b & 0x80)) {
        len = b;
    } else {
        int n = b & 0x7f;
        // Indefinite form and more than four length bytes are not DER here.
        if (n == 0 || n > 4 || end - *pos < size_t(n)) return CRYPTO_ERR;
        len = 0;
        for (int i = 0; i < n; i++) len = len << 8 | buf[(*pos)++];
    }
    // The 0x7fffffff cap keeps the length representable in the int return, which leaves negative
    // values for errors.
    if (len > end - *pos || len > 0x7fffffff) return CRYPTO_ERR;
    return int(len);
}

// Checks the tag byte, then moves *pos to the start of the contents and returns their length. On
// any error *pos is left untouched.
int asn1_next_obj(const uint8_t* buf, size_t end, size_t* pos, uint8_t tag) {
    if (*pos >= end || buf[*pos] != tag) return CRYPTO_ERR;
    size_t p = *pos + 1;
    int len = asn1_get_length(buf, end, &p);
    if (len < 0) return CRYPTO_ERR;
    *pos = p;
    return len;
}

int asn1_skip_obj(const uint8_t* buf, size_t end, size_t* pos, uint8_t tag) {
    int len = asn1_next_obj(buf, end, pos, tag);
    if (len < 0) return CRYPTO_ERR;
    *pos += size_t(len);
    return CRYPTO_OK;
}

// Skips one leading zero byte, the sign padding DER puts before a high bit, so 00 FF yields the
// single byte FF. The caller owns *out and must free it, even when the length is 0.
int asn1_get_big_int(const uint8_t* buf, size_t end, size_t* pos, uint8_t** out) {
    int len = asn1_next_obj(buf, end, pos, DER_INTEGER);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    if (len > 1 && *p == 0) {
        p++;
        len--;
    }
    *out = static_cast<uint8_t*>(checked_malloc(size_t(len)));
    if (len) memcpy(*out, p, size_t(len));
    return len;
}

// Returns the big-endian value of the contents after dropping one leading zero. Only the low 32
// bits survive longer contents, and no sign extension is done, so FF reads as 255.
int asn1_get_int(const uint8_t* buf, size_t end, size_t* pos, int32_t* out) {
    int len = asn1_next_obj(buf, end, pos, DER_INTEGER);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    if (len > 1 && *p == 0) {
        p++;
        len--;
    }
    uint32_t v = 0;
    for (int i = 0; i < len; i++) v = v << 8 | p[i];
    *out = int32_t(v);
    return CRYPTO_OK;
}

// Converts UTCTime or GeneralizedTime through mktime, which reads the fields as local time.
// UTCTime reads only the date. Its two-digit years 00 to 50 mean 2000 to 2050 and 51 to 99 mean
// 1951 to 1999, so 49 gives 2049.
int asn1_get_time(const uint8_t* buf, size_t end, size_t* pos, int64_t* t) {
    if (*pos >= end) return CRYPTO_ERR;
    uint8_t tag = buf[*pos];
    if (tag != DER_UTC_TIME && tag != DER_GENERALIZED_TIME) return CRYPTO_ERR;
    int len = asn1_next_obj(buf, end, pos, tag);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    struct tm tm = {};
    tm.tm_isdst = -1;
    if (tag == DER_UTC_TIME) {
        if (len < 6 || !digits(p, 6)) return CRYPTO_ERR;
        int yy = num(p, 2);
        tm.tm_year = (yy <= 50 ? 2000 + yy : 1900 + yy) - 1900;
        tm.tm_mon = num(p + 2, 2) - 1;
        tm.tm_mday = num(p + 4, 2);
    } else {
        if (len < 14 || !digits(p, 14)) return CRYPTO_ERR;
        int year = num(p, 4);
        // A GeneralizedTime year of 1901 or earlier is accepted but leaves *t as it was.
        if (year <= 1901) return CRYPTO_OK;
        tm.tm_year = year - 1900;
        tm.tm_mon = num(p + 4, 2) - 1;
        tm.tm_mday = num(p + 6, 2);
        tm.tm_hour = num(p + 8, 2);
        tm.tm_min = num(p + 10, 2);
        tm.tm_sec = num(p + 12, 2);
    }
    *t = int64_t(mktime(&tm));
    return CRYPTO_OK;
}

int asn1_skip_version(const uint8_t* buf, size_t end, size_t* pos) {
    return asn1_skip_obj(buf, end, pos, DER_EXPLICIT_VERSION);
}

// Reads notBefore and then notAfter inside the validity sequence, then jumps to the sequence's
// end, so any trailing content in the sequence is skipped.
int asn1_validity(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert) {
    int len = asn1_next_obj(buf, end, pos, DER_SEQUENCE);
    if (len < 0) return CRYPTO_ERR;
    size_t seq_end = *pos + size_t(len);
    if (asn1_get_time(buf, seq_end, pos, &cert->not_before) < 0) return CRYPTO_ERR;
    if (asn1_get_time(buf, seq_end, pos, &cert->not_after) < 0) return CRYPTO_ERR;
    *pos = seq_end;
    return CRYPTO_OK;
}

// Returns the last arc of an attribute type under 2.5.4, for example 3 for 2.5.4.3. Any other OID
// returns CRYPTO_OK.
int asn1_get_name_oid(const uint8_t* buf, size_t end, size_t* pos) {
    int len = asn1_next_obj(buf, end, pos, DER_OID);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    if (len == 3 && p[0] == 0x55 && p[1] == 0x04) return p[2];
    return CRYPTO_OK;
}

int asn1_get_string(const uint8_t* buf, size_t end, size_t* pos, char** out) {
    if (*pos >= end) return CRYPTO_ERR;
    uint8_t tag = buf[*pos];
    if (tag != DER_UTF8_STRING && tag != DER_PRINTABLE_STRING && tag != DER_T61_STRING &&
        tag != DER_IA5_STRING && tag != DER_BMP_STRING)
        return CRYPTO_ERR;
    int len = asn1_next_obj(buf, end, pos, tag);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    char* s;
    int n;
    // A BMPString holds two big-endian bytes per character, and only the low byte of each is kept.
    if (tag == DER_BMP_STRING) {
        n = len / 2;  // an odd trailing byte is no character
        s = static_cast<char*>(checked_malloc(size_t(n) + 1));
        for (int i = 0; i < n; i++) s[i] = char(p[2 * i + 1]);
    } else {
        n = len;
        s = static_cast<char*>(checked_malloc(size_t(n) + 1));
        memcpy(s, p, size_t(n));
    }
    // The string is always NUL-terminated. The caller owns it, and the return is its length in
    // characters.
    s[n] = 0;
    *out = s;
    return n;
}

// Walks each SET of the name and each attribute within it, filling only the slots of the
// recognised attribute types. The first value of a type wins; later ones are skipped without
// reading their strings.
int asn1_name(const uint8_t* buf, size_t end, size_t* pos, char* names[X509_NAME_SLOTS]) {
    int len = asn1_next_obj(buf, end, pos, DER_SEQUENCE);
    if (len < 0) return CRYPTO_ERR;
    size_t name_end = *pos + size_t(len);
    while (*pos < name_end && buf[*pos] == DER_SET) {
        int set_len = asn1_next_obj(buf, name_end, pos, DER_SET);
        if (set_len < 0) return CRYPTO_ERR;
        size_t set_end = *pos + size_t(set_len);
        size_t p = *pos;
        while (p < set_end) {
            int seq_len = asn1_next_obj(buf, set_end, &p, DER_SEQUENCE);
            if (seq_len < 0) return CRYPTO_ERR;
            size_t seq_end = p + size_t(seq_len);
            int type = asn1_get_name_oid(buf, seq_end, &p);
            if (type < 0) return CRYPTO_ERR;
            int slot = type == 3 ? X509_CN : type == 10 ? X509_O : type == 11 ? X509_OU : type == 5 ? X509_SERIAL_NUMBER : -1;
            if (slot >= 0 && !names[slot]) {
                char* s = nullptr;
                if (asn1_get_string(buf, seq_end, &p, &s) < 0) return CRYPTO_ERR;
                names[slot] = s;
            }
            // Jumping to seq_end skips the value of an attribute that is unrecognised or whose
            // slot is already filled.
            p = seq_end;
        }
        *pos = set_end;
    }
    *pos = name_end;
    return CRYPTO_OK;
}

// Expects the RSA form: an algorithm sequence, which is skipped, then a BIT STRING. After its
// unused-bits byte, that BIT STRING holds a sequence of the modulus and the exponent.
int asn1_public_key(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert) {
    int len = asn1_next_obj(buf, end, pos, DER_SEQUENCE);
    if (len < 0) return CRYPTO_ERR;
    size_t spki_end = *pos + size_t(len);
    if (asn1_skip_obj(buf, spki_end, pos, DER_SEQUENCE) < 0) return CRYPTO_ERR;
    int bits = asn1_next_obj(buf, spki_end, pos, DER_BIT_STRING);
    if (bits < 1) return CRYPTO_ERR;
    size_t bits_end = *pos + size_t(bits);
    (*pos)++;  // unused-bits byte
    if (asn1_next_obj(buf, bits_end, pos, DER_SEQUENCE) < 0) return CRYPTO_ERR;
    uint8_t* n = nullptr;
    uint8_t* e = nullptr;
    int n_len = asn1_get_big_int(buf, bits_end, pos, &n);
    int e_len = n_len < 0 ? -1 : asn1_get_big_int(buf, bits_end, pos, &e);
    int rc = -1;
    // The result of rsa_pub_key_new becomes the return. n and e are freed here either way, and
    // *pos ends at the end of the key info even on failure.
    if (n_len >= 0 && e_len >= 0) rc = rsa_pub_key_new(&cert->key, n, size_t(n_len), e, size_t(e_len));
    free(n);
    free(e);
    *pos = spki_end;
    return rc;
}

// Under the PKCS#1 arc, the type is the OID's final byte when it is below 0x80. The NIST hash arc
// maps its last byte 1, 2 or 3 onto SIG_SHA256 and the two types after it. An optional NULL
// parameters element after the OID is skipped.
int asn1_signature_type(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert) {
    int len = asn1_next_obj(buf, end, pos, DER_OID);
    if (len < 0) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos;
    *pos += size_t(len);
    static const uint8_t pkcs1[8] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01};  // 1.2.840.113549.1.1
    static const uint8_t oiw_sha1[5] = {0x2b, 0x0e, 0x03, 0x02, 0x1d};                  // 1.3.14.3.2.29
    static const uint8_t nist_hash[8] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};  // 2.16.840.1.101.3.4.2
    int type;
    if (len == 9 && memcmp(p, pkcs1, 8) == 0 && p[8] < 0x80)
        type = p[8];
    else if (len == 5 && memcmp(p, oiw_sha1, 5) == 0)
        type = SIG_SHA1;
    else if (len == 9 && memcmp(p, nist_hash, 8) == 0 && p[8] >= 1 && p[8] <= 3)
        type = SIG_SHA256 + p[8] - 1;
    else
        return X509_ERR_SIG_ALGORITHM;
    cert->sig_type = uint8_t(type);
    if (*pos < end && buf[*pos] == DER_NULL && asn1_skip_obj(buf, end, pos, DER_NULL) < 0) return CRYPTO_ERR;
    return CRYPTO_OK;
}

// The first content byte is the unused-bits count and is not stored. sig_len counts the remaining
// bytes, so a BIT STRING of length 257 gives a 256-byte signature. The 65536 cap keeps len - 1
// within uint16_t.
int asn1_signature(const uint8_t* buf, size_t end, size_t* pos, x509_cert* cert) {
    int len = asn1_next_obj(buf, end, pos, DER_BIT_STRING);
    if (len < 1 || len > 65536) return CRYPTO_ERR;
    const uint8_t* p = buf + *pos + 1;
    *pos += size_t(len);
    cert->sig_len = uint16_t(len - 1);
    cert->sig = static_cast<uint8_t*>(checked_malloc(size_t(len - 1)));
    if (len > 1) memcpy(cert->sig, p, size_t(len - 1));
    return CRYPTO_OK;
}

// Scans a sequence of extensions for one whose first element is the given OID. On a match, *pos is
// left just after the OID contents, at the extension's next element. When nothing matches, the
// result is CRYPTO_ERR.
int asn1_find_oid(const uint8_t* buf, size_t end, size_t* pos, const uint8_t* oid, size_t oid_len) {
    int len = asn1_next_obj(buf, end, pos, DER_SEQUENCE);
    if (len < 0) return CRYPTO_ERR;
    size_t list_end = *pos + size_t(len);
    while (*pos < list_end) {
        int ext_len = asn1_next_obj(buf, list_end, pos, DER_SEQUENCE);
        if (ext_len < 0) return CRYPTO_ERR;
        size_t ext_end = *pos + size_t(ext_len);
        size_t p = *pos;
        int n = asn1_next_obj(buf, ext_end, &p, DER_OID);
        if (n < 0) return CRYPTO_ERR;
        if (size_t(n) == oid_len && memcmp(buf + p, oid, oid_len) == 0) {
            *pos = p + oid_len;
            return CRYPTO_OK;
        }
        *pos = ext_end;
    }
    return CRYPTO_ERR;
}

int asn1_find_subject_alt_name(const uint8_t* buf, size_t end, size_t* pos) {
    static const uint8_t san[3] = {0x55, 0x1d, 0x11};  // 2.5.29.17
    return asn1_find_oid(buf, end, pos, san, sizeof san);
}

// Two nulls are equal, and one null against a string differs. Otherwise the result is strcmp's.
int asn1_compare_str(const char* a, const char* b) {
    if (!a && !b) return 0;
    if (!a || !b) return 1;
    return strcmp(a, b);
}

// Names are equal only when every slot matches, and an empty slot matches only another empty slot.
// Any difference gives 1, which is not an ordering.
int asn1_compare_dn(char* const a[X509_NAME_SLOTS], char* const b[X509_NAME_SLOTS]) {
    for (int i = 0; i < X509_NAME_SLOTS; i++)
        if (asn1_compare_str(a[i], b[i])) return 1;
    return 0;
}

// Skips the algorithm identifier and points *digest into buf at the OCTET STRING contents without
// copying them. The return is the digest length.
int asn1_digest_info(const uint8_t* buf, size_t end, size_t* pos, const uint8_t** digest) {
    int len = asn1_next_obj(buf, end, pos, DER_SEQUENCE);
    if (len < 0) return CRYPTO_ERR;
    size_t seq_end = *pos + size_t(len);
    if (asn1_skip_obj(buf, seq_end, pos, DER_SEQUENCE) < 0) return CRYPTO_ERR;
    int dlen = asn1_next_obj(buf, seq_end, pos, DER_OCTET_STRING);
    if (dlen < 0) return CRYPTO_ERR;
    *digest = buf + *pos;
    *pos += size_t(dlen);
    return dlen;
}
