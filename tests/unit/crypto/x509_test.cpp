// X.509: the embedded roots' shape, parsed fields against `openssl x509`,
// verification outcomes, certificate numbers, DER edge cases, and a
// truncation and mutation sweep over every test certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "crypto/x509.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// Each test runs with TZ set to UTC, so times the parser turns into seconds agree with the
// timegm-based values from utc() and the gmtime_r output of iso().
class X509 : public ::testing::Test {
  protected:
    void SetUp() override {
        // Certificate times are read as local time.
        setenv("TZ", "UTC", 1);
        // setenv alone does not make the C library reread the zone; tzset applies the new TZ
        // before any parsing in the test body.
        tzset();
    }
};

// Holds one parse result: the constructor copies the bytes into der, parses that copy, and stores
// the return code and consumed length; the destructor releases the certificate's allocations. A
// strict value of 0 lets a signature type without a digest parse, as the SHA-224 test shows.
struct parsed {
    x509_cert c;
    int rc;
    size_t total = 0;
    bytes der;
    // total receives the bytes taken by the outer certificate object; for the embedded roots it
    // must equal the whole DER size.
    explicit parsed(const bytes& d, int strict = 1) : der(d) { rc = x509_parse(der.data(), der.size(), &total, &c, strict); }
    explicit parsed(const std::string& name, int strict = 1) : parsed(read_file(test_cert(name)), strict) {}
    ~parsed() { x509_free(&c); }
};

// true gives CA A, the SHA-1-signed root of 1230 bytes; false gives CA B, the SHA-512-signed root
// of 1221 bytes.
bytes embedded(bool a) {
    return a ? bytes(ca_a_der, ca_a_der + ca_a_der_len) : bytes(ca_b_der, ca_b_der + ca_b_der_len);
}

// Builds epoch seconds with timegm, so the result does not depend on TZ; the time fields default
// to zero, so utc(2050, 1, 1) is midnight, which is what a UTCTime read to the day yields.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return int64_t(timegm(&tm));
}

// Fields as `openssl x509` prints them.
struct openssl_view {
    // Keys are openssl's long attribute names from its multiline name format, such as commonName.
    std::map<std::string, std::string> subject, issuer;  // first value of each attribute
    std::string serial, not_before, not_after, san;
};

// Reads lines shaped like "    commonName                = first": the key is trimmed of spaces on
// both sides and the value is everything after " = ". The "subject=" header line has no " = " and
// is skipped.
std::map<std::string, std::string> name_lines(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        size_t eq = l.find(" = ");
        if (eq == std::string::npos) continue;
        std::string k = l.substr(0, eq);
        k.erase(0, k.find_first_not_of(' '));
        k.erase(k.find_last_not_of(' ') + 1);
        // Only the first value of a repeated attribute is kept, matching the parser, which keeps
        // "first" for leaf_two_cn.
        if (!m.count(k)) m[k] = l.substr(eq + 3);
    }
    return m;
}

openssl_view openssl_fields(const std::string& file) {
    openssl_view v;
    std::string base = "openssl x509 -inform DER -in " + file + " -noout ";
    v.subject = name_lines(run(base + "-subject -nameopt multiline,-esc_msb,utf8"));
    v.issuer = name_lines(run(base + "-issuer -nameopt multiline,-esc_msb,utf8"));
    std::string s = run(base + "-serial");
    // Takes the hex after '=' up to the trailing newline: for "serial=0123AB\n" the '=' is at 6
    // and the last non-newline is at 12, giving substr(7, 6), which is "0123AB".
    v.serial = s.substr(s.find('=') + 1, s.find_last_not_of('\n') - s.find('='));
    std::string d = run(base + "-dates -dateopt iso_8601");
    // Returns the text from "key=" to the end of its line; with -dateopt iso_8601 that is a
    // "YYYY-MM-DD HH:MM:SSZ" value.
    auto after = [&](const std::string& key) {
        size_t p = d.find(key + "=");
        return d.substr(p + key.size() + 1, d.find('\n', p) - p - key.size() - 1);
    };
    v.not_before = after("notBefore");
    v.not_after = after("notAfter");
    // stderr is dropped, so a certificate without the extension leaves text that contains no
    // "DNS:".
    v.san = run(base + "-ext subjectAltName 2>/dev/null");
    return v;
}

// An empty slot becomes "", so it compares equal to an attribute that openssl did not print.
std::string or_empty(const char* s) { return s ? s : ""; }

// Formats in UTC in the same shape as openssl's iso_8601 dates: the first 10 characters compare
// dates, and the first 19 plus "Z" compare a full time.
std::string iso(int64_t t) {
    time_t tt = time_t(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
    return buf;
}

// The certificate names shared by the openssl comparison and the sweep. leaf_unknown_alg does not
// parse, and both tests allow for that.
const char* const TEST_CERTS[] = {
    "leaf_sha256", "leaf_sha384", "leaf_sha512", "leaf_md5", "leaf_sha1", "leaf_marker", "leaf_marker_sha1",
    "leaf_marker_long", "leaf_big_serial", "leaf_two_cn", "leaf_bmp", "leaf_only_c_l", "leaf_v1", "leaf_gentime",
    "leaf_expired", "leaf_unique_id", "leaf_no_san", "leaf_issuer_variant", "leaf_unknown_issuer",
    "leaf_via_intermediate", "leaf_tampered", "leaf_self_signed", "leaf_sha1_by_caB", "leaf_forged",
    "intermediate", "other_root", "leaf_sha224", "leaf_unknown_alg",
};

}  // namespace

TEST_F(X509, EmbeddedRootsHaveTheirShape) {
    struct row {
        bool a;
        size_t size;
        int type;
        int64_t from, to;
    } rows[] = {
        {true, 1230, SIG_SHA1, utc(2011, 3, 29), utc(2035, 11, 18)},
        {false, 1221, SIG_SHA512, utc(2017, 8, 26), utc(2042, 4, 17)},
    };
    for (const auto& r : rows) {
        bytes der = embedded(r.a);
        EXPECT_EQ(der.size(), r.size);
        parsed p(der);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.total, r.size);
        EXPECT_EQ(p.c.sig_type, r.type);
        // A 256-byte modulus is the 2048-bit key that openssl reports for the same roots in the
        // next test.
        EXPECT_EQ(p.c.key.len, 256);
        EXPECT_EQ(p.c.key.exponent->words[0], 65537u);
        // UTCTime is read to the day.
        EXPECT_EQ(p.c.not_before, r.from);
        EXPECT_EQ(p.c.not_after, r.to);
        // A zero from asn1_compare_dn means equal names, so each root is self-issued; the verify
        // call below then checks the root against its own key.
        EXPECT_EQ(asn1_compare_dn(p.c.issuer, p.c.subject), 0);
        EXPECT_NE(p.c.subject[X509_CN], nullptr);
        EXPECT_EQ(x509_verify(&p.c, &p.c), 0);
    }
}

// openssl prints the exact seconds of the validity times, which the parser drops for UTCTime.
TEST_F(X509, EmbeddedRootsInOpensslsEyes) {
    REQUIRE_TOOL("openssl");
    temp_dir dir;
    for (bool a : {true, false}) {
        write_file(dir.file("ca.der"), embedded(a));
        std::string text = run("openssl x509 -inform DER -in " + dir.file("ca.der") + " -noout -text");
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
        EXPECT_NE(text.find(a ? "sha1WithRSAEncryption" : "sha512WithRSAEncryption"), std::string::npos);
        EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
        EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
        EXPECT_NE(text.find(a ? "Not Before: Mar 29 10:40:16 2011 GMT" : "Not Before: Aug 26 12:56:54 2017 GMT"), std::string::npos);
        EXPECT_NE(text.find(a ? "Not After : Nov 18 10:40:16 2035 GMT" : "Not After : Apr 17 12:56:54 2042 GMT"), std::string::npos);
        for (const char* ext : {"Subject Key Identifier", "Authority Key Identifier", "Basic Constraints"})
            EXPECT_NE(text.find(ext), std::string::npos) << ext;
        std::string subject = run("openssl x509 -inform DER -in " + dir.file("ca.der") + " -noout -subject -nameopt oneline");
        for (const char* attr : {"C = ", "ST = ", "L = ", "O = ", "OU = ", "CN = ", "emailAddress = "})
            EXPECT_NE(subject.find(attr), std::string::npos) << attr;
        int st = 0;
        write_file(dir.file("ca.pem"), {});
        run("openssl x509 -inform DER -in " + dir.file("ca.der") + " -out " + dir.file("ca.pem"));
        // The root serves as its own CA file; the exit status reaches st, and 0 means openssl
        // accepts the self-signed root.
        run("openssl verify -CAfile " + dir.file("ca.pem") + " " + dir.file("ca.pem") + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0);
    }
}

TEST_F(X509, ParsedFieldsMatchOpenssl) {
    REQUIRE_TEST_PKI();
    REQUIRE_TOOL("openssl");
    // Maps openssl attribute names to the parser's slots; these four are the only attributes
    // compared.
    const std::map<std::string, int> slots = {{"commonName", X509_CN},
                                              {"organizationName", X509_O},
                                              {"organizationalUnitName", X509_OU},
                                              {"serialNumber", X509_SERIAL_NUMBER}};
    for (const char* name : TEST_CERTS) {
        // A lax parse, so leaf_sha224 also yields fields; leaf_unknown_alg still fails, with its
        // own error code.
        parsed p{std::string(name), 0};
        if (std::string(name) == "leaf_unknown_alg") {
            EXPECT_EQ(p.rc, X509_ERR_SIG_ALGORITHM);
            continue;
        }
        SCOPED_TRACE(name);
        ASSERT_EQ(p.rc, 0);
        openssl_view v = openssl_fields(test_cert(name));
        for (const auto& [attr, slot] : slots) {
            // An attribute missing on either side compares as "", so absence must agree as well.
            EXPECT_EQ(or_empty(p.c.subject[slot]), v.subject.count(attr) ? v.subject[attr] : "") << attr;
            EXPECT_EQ(or_empty(p.c.issuer[slot]), v.issuer.count(attr) ? v.issuer[attr] : "") << attr;
        }
        // The serial keeps its low 32 bits.
        std::string low = v.serial.size() > 8 ? v.serial.substr(v.serial.size() - 8) : v.serial;
        EXPECT_EQ(uint32_t(p.c.serial), uint32_t(std::stoul(low, nullptr, 16)));
        // UTCTime counts to the day, GeneralizedTime to the second.
        std::string nb = iso(p.c.not_before), na = iso(p.c.not_after);
        if (std::string(name) == "leaf_gentime") {
            // UTCTime 50 is read as 2050 here (openssl: 1950); the end is a
            // GeneralizedTime, read to the second.
            EXPECT_EQ(v.not_before.substr(0, 10), "1950-01-01");
            EXPECT_EQ(nb, "2050-01-01 00:00:00Z");
            EXPECT_EQ(na, v.not_after.substr(0, 19) + "Z");
        } else {
            // Only the dates are compared, since a UTCTime is not read past the day.
            EXPECT_EQ(nb.substr(0, 10), v.not_before.substr(0, 10));
            EXPECT_EQ(na.substr(0, 10), v.not_after.substr(0, 10));
        }
        std::string sans;
        // Joins the names as "DNS:leaf.test, DNS:alt.test", the comma-space form openssl prints;
        // alt_dns is a null-terminated array, or nullptr when there are none.
        for (char** s = p.c.alt_dns; s && *s; s++) sans += std::string(sans.empty() ? "" : ", ") + "DNS:" + *s;
        if (sans.empty())
            EXPECT_EQ(v.san.find("DNS:"), std::string::npos);
        else
            EXPECT_NE(v.san.find(sans), std::string::npos) << v.san;
    }
}

// x509_verify takes the issuer first and the certificate second. Rows such as leaf_expired and
// leaf_md5 expect 0, so the outcome here rests on issuer and signature, not on validity dates or
// digest strength.
TEST_F(X509, VerifyOutcomes) {
    REQUIRE_TEST_PKI();
    parsed ca_a(embedded(true)), ca_b(embedded(false));
    struct row {
        const char* name;
        bool a;
        int want;
    } rows[] = {
        {"leaf_sha256", false, 0},          {"leaf_sha384", false, 0},         {"leaf_sha512", false, 0},
        {"leaf_md5", false, 0},             {"leaf_sha1", true, 0},            {"leaf_marker_sha1", true, 0},
        {"leaf_expired", false, 0},         {"leaf_gentime", false, 0},        {"leaf_v1", false, 0},
        {"leaf_issuer_variant", false, 0},  {"leaf_unique_id", false, 0},      {"intermediate", false, 0},
        {"leaf_sha1_by_caB", false, 0},
        {"leaf_sha1_by_caB", true, X509_ERR_NOT_ISSUER},
        {"leaf_sha256", true, X509_ERR_NOT_ISSUER},
        {"leaf_sha1", false, X509_ERR_NOT_ISSUER},
        {"leaf_unknown_issuer", false, X509_ERR_NOT_ISSUER},
        {"leaf_via_intermediate", false, X509_ERR_NOT_ISSUER},
        {"leaf_tampered", false, X509_ERR_SIGNATURE},
        {"leaf_forged", false, X509_ERR_SIGNATURE},
        {"leaf_self_signed", false, X509_ERR_SELF_SIGNED},
        {"other_root", false, X509_ERR_SELF_SIGNED},
    };
    for (const auto& r : rows) {
        parsed p{std::string(r.name)};
        ASSERT_EQ(p.rc, 0) << r.name;
        EXPECT_EQ(x509_verify(r.a ? &ca_a.c : &ca_b.c, &p.c), r.want) << r.name << (r.a ? " vs CA A" : " vs CA B");
    }
    parsed self{std::string("leaf_self_signed")}, leaf{std::string("leaf_sha256")};
    // With no issuer, a self-signed certificate reports X509_ERR_SELF_SIGNED and any other reports
    // X509_ERR_NOT_ISSUER.
    EXPECT_EQ(x509_verify(nullptr, &self.c), X509_ERR_SELF_SIGNED);
    EXPECT_EQ(x509_verify(nullptr, &leaf.c), X509_ERR_NOT_ISSUER);
    EXPECT_EQ(x509_verify(&ca_b.c, nullptr), X509_ERR_NOT_ISSUER);
}

// A strict parse refuses a signature type that has no digest, returning -1. A lax parse accepts it
// with digest left nullptr, and verification then fails as a bad signature. An unknown algorithm
// fails the parse in either mode.
TEST_F(X509, SignatureAlgorithmsOutsideTheTable) {
    REQUIRE_TEST_PKI();
    parsed strict{std::string("leaf_sha224")};
    EXPECT_EQ(strict.rc, -1);
    parsed lax{std::string("leaf_sha224"), 0};
    ASSERT_EQ(lax.rc, 0);
    EXPECT_EQ(lax.c.sig_type, 14);
    EXPECT_EQ(lax.c.digest, nullptr);
    parsed ca_b(embedded(false));
    EXPECT_EQ(x509_verify(&ca_b.c, &lax.c), X509_ERR_SIGNATURE);
    parsed unknown{std::string("leaf_unknown_alg")};
    EXPECT_EQ(unknown.rc, X509_ERR_SIG_ALGORITHM);
}

// Expected x509_cert_number results; leaf_marker_long gives all 32 bits set.
TEST_F(X509, CertificateNumbers) {
    REQUIRE_TEST_PKI();
    struct row {
        const char* name;
        uint32_t want;
    } rows[] = {
        {"leaf_sha256", 0x12345},      {"leaf_marker", 0xff00},          {"leaf_marker_sha1", 0x77},
        {"leaf_marker_long", 0xffffffffu}, {"leaf_big_serial", 0x0708090a}, {"leaf_sha1", 0x5555},
    };
    for (const auto& r : rows) {
        parsed p{std::string(r.name)};
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(x509_cert_number(&p.c), r.want) << r.name;
    }
}

// leaf_only_c_l has only country and locality, which have no slot, so every slot stays null. That
// empty name equals an all-null array, while a name with a CN compares as 1.
TEST_F(X509, NamesKeepFirstValuesAndCompareOnFourSlots) {
    REQUIRE_TEST_PKI();
    parsed two{std::string("leaf_two_cn")}, cl{std::string("leaf_only_c_l")}, bmp{std::string("leaf_bmp")};
    ASSERT_EQ(two.rc, 0);
    EXPECT_STREQ(two.c.subject[X509_CN], "first");
    for (int i = 0; i < X509_NAME_SLOTS; i++) EXPECT_EQ(cl.c.subject[i], nullptr);
    char* none[X509_NAME_SLOTS] = {};
    EXPECT_EQ(asn1_compare_dn(cl.c.subject, none), 0);
    EXPECT_EQ(asn1_compare_dn(two.c.subject, none), 1);
    // The BMPString CN is returned as the plain string "bmp name".
    EXPECT_STREQ(bmp.c.subject[X509_CN], "bmp name");
    // Two null strings are equal, and null against a string differs.
    EXPECT_EQ(asn1_compare_str(nullptr, nullptr), 0);
    EXPECT_NE(asn1_compare_str("a", nullptr), 0);
    EXPECT_NE(asn1_compare_str("a", "b"), 0);
}

// Tag 0x17 is UTCTime and 0x18 is GeneralizedTime. Year 50 becomes 2050 and 51 becomes 1951. The
// output starts at -7, so a row expecting -7 shows that t was left untouched.
TEST_F(X509, TimesAndTheirBorders) {
    struct row {
        std::string der;
        int rc;
        int64_t want;
    } rows[] = {
        {"\x17\x0d" "500101000000Z", 0, utc(2050, 1, 1)},
        {"\x17\x0d" "510101000000Z", 0, utc(1951, 1, 1)},
        {"\x17\x0d" "491231235959Z", 0, utc(2049, 12, 31)},  // hours are not read
        {"\x18\x0f" "20510630123456Z", 0, utc(2051, 6, 30, 12, 34, 56)},
        {"\x18\x0f" "19010101000000Z", 0, -7},               // left unset
        {"\x17\x05" "50010", -1, -7},
        {"\x17\x0d" "5a0101000000Z", -1, -7},
        {"\x18\x0d" "2051063012345", -1, -7},
        {"\x13\x0d" "500101000000Z", -1, -7},
        {"\x17\x0e" "500101000000Z", -1, -7},                // runs past the end
    };
    for (const auto& r : rows) {
        int64_t t = -7;
        size_t pos = 0;
        // rc is 0 on success and -1 for a short, non-digit, unterminated, wrongly tagged or
        // overlong time.
        EXPECT_EQ(asn1_get_time(reinterpret_cast<const uint8_t*>(r.der.data()), r.der.size(), &pos, &t), r.rc) << r.der;
        EXPECT_EQ(t, r.want) << r.der;
    }
}

// asn1_next_obj checks the tag, moves pos past the header, and returns the content length, or -1
// when the header or content does not fit.
TEST_F(X509, LengthsAreBoundedByTheirObject) {
    struct row {
        bytes der;
        int want;
    } rows[] = {
        {{0x30, 0x03, 1, 2, 3}, 3},
        {{0x30, 0x81, 0x03, 1, 2, 3}, 3},
        {{0x30, 0x80, 1, 2}, -1},                    // indefinite
        {{0x30, 0x85, 0, 0, 0, 0, 3, 1, 2, 3}, -1},   // five length bytes
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, -1},  // past the end
        {{0x30, 0x04, 1, 2, 3}, -1},
        {{0x30}, -1},
        {{0x31, 0x00}, -1},                          // wrong tag
        {{0x30, 0x82, 0x01}, -1},                    // length bytes cut
    };
    for (const auto& r : rows) {
        size_t pos = 0;
        EXPECT_EQ(asn1_next_obj(r.der.data(), r.der.size(), &pos, 0x30), r.want) << hex(r.der);
    }
    // A child may not run past its parent even where the buffer goes on.
    bytes nested = {0x30, 0x03, 0x04, 0x05, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    size_t pos = 0;
    int len = asn1_next_obj(nested.data(), nested.size(), &pos, 0x30);
    ASSERT_EQ(len, 3);
    // The limit is pos + len = 5, and the inner OCTET STRING starts at 2 and claims 5 bytes,
    // ending at 9, so it is refused although the buffer holds 9 bytes.
    EXPECT_EQ(asn1_next_obj(nested.data(), pos + size_t(len), &pos, 0x04), -1);
}

// INTEGERs: one leading zero byte is dropped (when more follow), a long
// serial keeps its low 32 bits, and another tag where an INTEGER belongs
// fails the read, so a certificate without a serial number is refused.
TEST_F(X509, IntegersDropOneLeadingZeroAndRefuseOtherTags) {
    // -7 is a sentinel: a failed read must leave v as it was.
    struct row {
        bytes der;
        int rc;
        int32_t value;
        std::string big;  // asn1_get_big_int's bytes
    } rows[] = {
        {{0x02, 0x01, 0x05}, 0, 5, "05"},
        {{0x02, 0x02, 0x00, 0xff}, 0, 255, "ff"},
        {{0x02, 0x01, 0x00}, 0, 0, "00"},
        {{0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, 0, 0x02030405, "0102030405"},
        {{0x02, 0x03, 0x00, 0x00, 0x07}, 0, 7, "0007"},
        {{0x04, 0x01, 0x05}, -1, -7, ""},   // not an INTEGER
        {{0x02, 0x02, 0x01}, -1, -7, ""},   // runs past the end
    };
    for (const auto& r : rows) {
        size_t pos = 0;
        int32_t v = -7;
        EXPECT_EQ(asn1_get_int(r.der.data(), r.der.size(), &pos, &v), r.rc) << hex(r.der);
        EXPECT_EQ(v, r.value) << hex(r.der);
        // A successful read moves pos to the end of the INTEGER; a failed one leaves it at 0.
        EXPECT_EQ(pos, r.rc == 0 ? r.der.size() : 0u) << hex(r.der);
        pos = 0;
        uint8_t* big = nullptr;
        // The big form keeps all bytes after dropping one leading zero: 00 ff gives "ff", 00 00 07
        // gives "0007", and a lone 00 stays "00" because nothing follows it.
        int n = asn1_get_big_int(r.der.data(), r.der.size(), &pos, &big);
        if (r.rc == 0) {
            ASSERT_GE(n, 0) << hex(r.der);
            EXPECT_EQ(hex(big, size_t(n)), r.big) << hex(r.der);
        } else {
            EXPECT_LT(n, 0) << hex(r.der);
        }
        // The returned buffer is released with free; on failure big is still nullptr, which free
        // accepts.
        free(big);
    }
}

// DigestInfo as RFC 8017 writes it: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
TEST_F(X509, DigestInfoGivesTheOctetString) {
    // 15 bytes; a complete DigestInfo is 15 + 2 + 32 = 49 bytes of content, hence the 0x31 length
    // below.
    const std::string alg = "300d06096086480165030402010500";  // SHA-256, NULL parameters
    const std::string digest(64, 'a');                         // 32 bytes of 0xaa
    struct row {
        const char* what;
        bytes der;
        int want;
    } rows[] = {
        {"complete", unhex("3031" + alg + "0420" + digest), 32},
        {"no OCTET STRING", unhex("3011" + alg + "0500"), -1},
        {"no algorithm", unhex("3022" "0420" + digest), -1},
        {"digest past its SEQUENCE", unhex("3013" + alg + "04210102"), -1},
        {"not a SEQUENCE", unhex("3100"), -1},
    };
    // On success, asn1_digest_info returns the digest length, points d at the digest inside der,
    // and moves pos to the end of the outer SEQUENCE.
    for (const auto& r : rows) {
        size_t pos = 0;
        const uint8_t* d = nullptr;
        EXPECT_EQ(asn1_digest_info(r.der.data(), r.der.size(), &pos, &d), r.want) << r.what;
        if (r.want > 0) {
            EXPECT_EQ(hex(d, size_t(r.want)), digest);
            EXPECT_EQ(pos, r.der.size());
        }
    }
    // The digest lengths of the signature types; a type without one is 0.
    const std::pair<int, int> lens[] = {{SIG_MD5, 16}, {SIG_SHA1, 20}, {SIG_SHA256, 32}, {SIG_SHA384, 48},
                                        {SIG_SHA512, 64}, {14, 0}, {0, 0}};
    // Digest sizes in bytes; types without a digest give 0.
    for (auto [type, len] : lens) EXPECT_EQ(sig_digest_len(type), len) << type;
}

TEST_F(X509, SubjectAltNames) {
    REQUIRE_TEST_PKI();
    parsed with{std::string("leaf_sha256")}, without{std::string("leaf_no_san")};
    // The names come in certificate order and end with nullptr; without the extension the array
    // itself is nullptr.
    ASSERT_NE(with.c.alt_dns, nullptr);
    EXPECT_STREQ(with.c.alt_dns[0], "leaf.test");
    EXPECT_STREQ(with.c.alt_dns[1], "alt.test");
    EXPECT_EQ(with.c.alt_dns[2], nullptr);
    EXPECT_EQ(without.c.alt_dns, nullptr);
}

// Every prefix of every certificate, and every byte changed three ways:
// nothing may read outside the certificate (ASan watches in the sanitizer
// build) and a damaged certificate never verifies as good.
TEST_F(X509, TruncationAndMutationSweep) {
    REQUIRE_TEST_PKI();
    parsed ca_a(embedded(true)), ca_b(embedded(false));
    for (const char* name : TEST_CERTS) {
        bytes der = read_file(test_cert(name));
        // Every proper prefix, from 0 bytes up, must fail a strict parse; total may be passed as
        // nullptr.
        for (size_t n = 0; n < der.size(); n++) {
            // A copy of exactly n bytes, so ASan sees any read past it.
            std::vector<uint8_t> cut(der.begin(), der.begin() + long(n));
            x509_cert c;
            ASSERT_NE(x509_parse(cut.data(), cut.size(), nullptr, &c, 1), 0) << name << " cut at " << n;
        }
        parsed orig(der);
        // SHA-1 certificates are checked against CA A and all others against CA B, as in
        // VerifyOutcomes; -1 marks a certificate that did not parse.
        int orig_v = orig.rc == 0 ? x509_verify(orig.c.sig_type == SIG_SHA1 ? &ca_a.c : &ca_b.c, &orig.c) : -1;
        // The bytes outside the signed part that the check does not read:
        // the outer algorithm identifier and the signature's unused-bits byte.
        size_t pos = 0, unsigned_from = 0, unsigned_to = 0;
        // Walks the outer SEQUENCE header, skips tbsCertificate to reach the outer
        // AlgorithmIdentifier, skips it, and reads the BIT STRING header; pos + 1 then covers its
        // unused-bits byte. If the walk fails, the range stays empty.
        if (asn1_next_obj(der.data(), der.size(), &pos, 0x30) >= 0 && asn1_skip_obj(der.data(), der.size(), &pos, 0x30) == 0) {
            unsigned_from = pos;
            asn1_skip_obj(der.data(), der.size(), &pos, 0x30);
            asn1_next_obj(der.data(), der.size(), &pos, 0x03);
            unsigned_to = pos + 1;
        }
        for (size_t i = 0; i < der.size(); i++)
            for (uint8_t x : {0x01, 0x80, 0xff}) {
                bytes m = der;
                m[i] ^= x;
                x509_cert c;
                // Mutants that the strict parse refuses have nothing to verify and are skipped.
                if (x509_parse(m.data(), m.size(), nullptr, &c, 1) != 0) continue;
                int v = x509_verify(c.sig_type == SIG_SHA1 ? &ca_a.c : &ca_b.c, &c);
                // A mutant may verify only if its original did and the changed byte lies in the
                // unread range.
                if (v == 0 && orig_v == 0) {
                    EXPECT_TRUE(i >= unsigned_from && i < unsigned_to) << name << " byte " << i;
                }
                x509_free(&c);
            }
    }
}
