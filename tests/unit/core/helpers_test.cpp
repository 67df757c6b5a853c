/*
 * Unit tests for the core string, address, checksum and character-set helpers, the network-name
 * normalisers and the UTF-16 converters. Where an outside reference exists the tests compare
 * against it: a python3 interpreter run through popen computes the RFC 1071 checksum and the
 * Latin-1 to UTF-8 encoding, and tshark, when installed, checks the IPv4 and UDP checksums of a
 * hand-built pcap file. Temporary files under /tmp carry the process id in their names and are
 * unlinked once the tool has read them. Tests that change shared globals (the log level, console
 * echo, core_hooks.name_prefix) set them back before they finish.
 */
#include "core/helpers.h"
#include "core/netnames.h"
#include "core/utf16.h"
#include "core/hooks.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds an IPv4 socket address from dotted text and a host-order port. The port goes through
// htons, so tests compare sin_port against htons values. Value-initialising the struct zeroes
// sin_zero and any padding.
sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}
// The helpers take the generic sockaddr pointer. The pointer is only good while the sockaddr_in it
// points at lives.
const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Runs a shell command and returns everything it wrote to stdout. If popen fails the result is
// empty. The exit status from pclose is ignored, so a missing tool shows up as an output mismatch
// rather than an error.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

// The IPv4 record is eight bytes: total length, kind 1, the port big-endian (502 = 0x01f6), then
// the four address bytes. An IPv6 address gets a two-byte record of kind 0.
TEST(Helpers, UiAddrRecords) {
    sockaddr_in a = v4("10.1.2.3", 502);
    unsigned char rec[UI_ADDR_MAX];
    ASSERT_EQ(ui_addr_encode(rec, sa(a)), 8u);
    const unsigned char want[8] = {8, 1, 0x01, 0xf6, 10, 1, 2, 3};
    EXPECT_EQ(memcmp(rec, want, 8), 0);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(ui_addr_encode(rec, reinterpret_cast<sockaddr*>(&six)), 2u);
    EXPECT_EQ(rec[1], 0);

    std::string long_text(200, 'T');
    // The named form appends a length byte and the text, and the whole record is capped at 128
    // bytes. The 200-character text is therefore cut to 128 - 8 - 1 = 119, which is the length
    // byte at n1[8].
    const unsigned char* n1 = ui_addr_encode_named(sa(a), long_text.c_str());
    EXPECT_EQ(n1[0], 128);
    EXPECT_EQ(n1[8], 119);
    const unsigned char* n2 = ui_addr_encode_named(sa(a), "plc");
    EXPECT_NE(n1, n2); // two alternating buffers
    // n1 still reads 128 after n2 was built, so the second call must not overwrite the first
    // result.
    EXPECT_EQ(n1[0], 128);
    // "plc" gives 8 + 1 + 3 = 12 bytes. An empty text adds no text part, so the record stays at 8.
    EXPECT_EQ(n2[0], 12);
    EXPECT_EQ(ui_addr_encode_named(sa(a), "")[0], 8);

    sockaddr_in out;
    const unsigned char* text = nullptr;
    // A successful IPv4 decode returns 16. The text pointer points at the text's length byte, so
    // text[0] is the length and the characters follow it. A record without text sets the pointer
    // to null.
    EXPECT_EQ(ui_addr_decode(n2, &out, &text), 16);
    EXPECT_EQ(out.sin_port, htons(502));
    EXPECT_EQ(out.sin_addr.s_addr, a.sin_addr.s_addr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text) + 1, text[0]), "plc");
    EXPECT_EQ(ui_addr_decode(want, &out, &text), 16);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(ui_addr_text(n2), "10.1.2.3:502");

    // Unknown kinds are logged. The level and console echo are raised so the message reaches
    // stderr, where it is captured, and both are restored before the assertions.
    int lv = log_debug_level, echo = log_console_echo;
    log_debug_level = 7;
    log_console_echo = 100;
    testing::internal::CaptureStderr();
    const unsigned char none[2] = {2, 0};
    EXPECT_EQ(ui_addr_decode(none, &out, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    log_debug_level = lv;
    log_console_echo = echo;
    EXPECT_NE(err.find("Unknown ui address: 2:0"), std::string::npos);
    const unsigned char short1[4] = {4, 1, 0, 0};
    EXPECT_EQ(ui_addr_decode(short1, &out, nullptr), 0);
    EXPECT_STREQ(ui_addr_text(none), "??");
}

// The host record is: length, kind 3, the port big-endian, the name's length byte, the name, then
// a length byte and the text. For this call that is 5 + 11 name bytes + 1 + 5 text bytes = 22.
TEST(Helpers, UiAddrHostNamesStayWithinTheRecord) {
    const unsigned char* h = ui_addr_encode_host("plc.example", 8080, "label");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[0], 11 + 5 + 6);
    EXPECT_EQ(h[1], 3);
    EXPECT_EQ(h[2] << 8 | h[3], 8080);
    EXPECT_EQ(h[4], 11);
    EXPECT_TRUE(ui_addr_check(h, h[0]));
    // A 122-character name fills 5 + 122 = 127 bytes, leaving no room for a text's length and
    // characters, so the text is dropped.
    std::string name(122, 'n'), text(50, 't');
    h = ui_addr_encode_host(name.c_str(), 1, text.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[0], 127); // no room for text
    // A 100-character name ends at byte 105, so the text is cut to 128 - 105 - 1 = 22 characters.
    // h[105] holds that length.
    h = ui_addr_encode_host(std::string(100, 'n').c_str(), 1, text.c_str());
    EXPECT_EQ(h[0], 128);
    EXPECT_EQ(h[105], 22);
    // A 123-character name is refused outright rather than truncated.
    EXPECT_EQ(ui_addr_encode_host(std::string(123, 'n').c_str(), 1, nullptr), nullptr);
    EXPECT_EQ(ui_addr_encode_host(std::string(300, 'n').c_str(), 1, nullptr), nullptr);
}

TEST(Helpers, UiAddrCheckRejectsInconsistentRecords) {
    // Each case gives the bytes and how many are available. Records are refused when their length
    // exceeds what is available, when a text or name length runs past the end, when the length is
    // over 128, when the length is shorter than the header, or when the kind is unknown (7).
    struct { std::vector<unsigned char> b; size_t avail; bool ok; } cases[] = {
        {{8, 1, 0, 80, 1, 2, 3, 4}, 8, true},
        {{8, 1, 0, 80, 1, 2, 3, 4}, 7, false},       // cut short
        {{12, 1, 0, 80, 1, 2, 3, 4, 3, 'a', 'b', 'c'}, 12, true},
        {{12, 1, 0, 80, 1, 2, 3, 4, 9, 'a', 'b', 'c'}, 12, false}, // text length past the end
        {{2, 0}, 2, true},
        {{5, 3, 0, 1, 0}, 5, true},
        {{6, 3, 0, 1, 9, 'x'}, 6, false},
        {{200, 1, 0, 80, 1, 2, 3, 4}, 255, false},   // over 128
        {{1, 1}, 2, false},
        {{8, 7, 0, 80, 1, 2, 3, 4}, 8, false},
    };
    // The first two bytes are printed so a failing case can be found.
    for (auto& c : cases) EXPECT_EQ(ui_addr_check(c.b.data(), c.avail), c.ok) << int(c.b[0]) << "/" << int(c.b[1]);
}

TEST(Helpers, AddressTextsAndMasks) {
    sockaddr_in a = v4("192.168.7.9", 65535);
    // t1 is checked only after t2 was produced, so the first returned text must survive a second
    // call.
    const char* t1 = addr_text(sa(a));
    const char* t2 = addr_text(sa(v4("1.2.3.4", 0)));
    EXPECT_STREQ(t1, "192.168.7.9:65535");
    EXPECT_STREQ(t2, "1.2.3.4:0");
    sockaddr un{};
    un.sa_family = AF_UNIX;
    EXPECT_STREQ(addr_text(&un), "??");
    // Masks come back in network order. A prefix of 0 or a negative one gives 0, and anything
    // above 32 gives all ones.
    EXPECT_EQ(ip_prefix_to_mask(24), htonl(0xffffff00));
    EXPECT_EQ(ip_prefix_to_mask(0), 0u);
    EXPECT_EQ(ip_prefix_to_mask(-3), 0u);
    EXPECT_EQ(ip_prefix_to_mask(40), 0xffffffffu);
    EXPECT_EQ(ip_prefix_to_mask(1), htonl(0x80000000));
    for (int n = 0; n <= 32; n++) EXPECT_EQ(ip_mask_to_prefix(ip_prefix_to_mask(n)), n);
    EXPECT_EQ(ip_mask_to_prefix(htonl(0xff00ff00)), -1);
    EXPECT_EQ(ip_mask_text_to_prefix("255.255.255.224"), 27);
    EXPECT_TRUE(ip_is_unicast(htonl(0x0a000001)));
    EXPECT_FALSE(ip_is_unicast(htonl(0xe0000001)));
    EXPECT_FALSE(ip_is_unicast(0));
    // ip_is_private also counts 169.254 link-local, 224 multicast and 0.0.0.0. 172.32 and 192.169
    // lie just outside the 172.16/12 and 192.168/16 ranges.
    for (uint32_t p : {0x0a000001u, 0xac100001u, 0xac1f0001u, 0xc0a80101u, 0xa9fe0101u, 0xe0000001u, 0u})
        EXPECT_TRUE(ip_is_private(htonl(p))) << std::hex << p;
    for (uint32_t p : {0x08080808u, 0xac200001u, 0xc0a90101u}) EXPECT_FALSE(ip_is_private(htonl(p))) << std::hex << p;
}

TEST(Helpers, ChecksumMatchesPythonOnRandomData) {
    // Bytes are summed as big-endian 16-bit words, and an odd last byte is the high half of a
    // zero-padded word: 0x0102 + 0x0300 = 0x0402.
    EXPECT_EQ(ip_cksum_add("\x01\x02\x03", 3, 0), 0x0402u);
    // A fixed seed keeps the data repeatable. The lengths cover empty, odd, even and the largest
    // 16-bit length, and the 64-byte block is set to all 0xff to force carries.
    std::mt19937 rng(7);
    std::string path = "/tmp/fl_cksum_" + std::to_string(getpid());
    std::string script;
    std::vector<uint16_t> ours;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (size_t len : {0u, 1u, 2u, 3u, 7u, 20u, 64u, 1499u, 1500u, 65535u}) {
        std::vector<unsigned char> b(len);
        for (auto& x : b) x = static_cast<unsigned char>(rng());
        if (len == 64) std::fill(b.begin(), b.end(), 0xff);
        for (auto x : b) fprintf(f, "%02x", x);
        fprintf(f, "\n");
        // In pieces: only the last may be odd.
        uint32_t sum = 0;
        // The split point is rounded down to even. An odd first piece would shift every word of
        // the second piece by a byte, so the piecewise sum would no longer equal the one-shot sum.
        size_t half = (len / 2) & ~size_t{1};
        sum = ip_cksum_add(b.data(), half, sum);
        sum = ip_cksum_add(b.data() + half, len - half, sum);
        EXPECT_EQ(sum, ip_cksum_add(b.data(), len, 0));
        // ntohs turns the network-order result into the plain integer that the Python script
        // prints.
        ours.push_back(ntohs(ip_cksum_final(sum)));
    }
    fclose(f);
    // Python's own RFC 1071 sum as the outside reference.
    std::string py = "python3 -c \"\nimport sys\nfor line in open('" + path + "'):\n"
                     "  b=bytes.fromhex(line.strip())\n  b+=b'\\\\0'*(len(b)%2)\n  s=0\n"
                     "  for i in range(0,len(b),2): s+=b[i]<<8|b[i+1]\n"
                     "  while s>>16: s=(s&0xffff)+(s>>16)\n  print(~s&0xffff)\n\"";
    std::string out = run(py);
    unlink(path.c_str());
    std::string want;
    for (auto v : ours) want += std::to_string(v) + "\n";
    EXPECT_EQ(out, want);
}

TEST(Helpers, ChecksummedPacketsPassTshark) {
    // The test is skipped rather than failed where tshark is absent.
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    // An IPv4/UDP packet per payload length, checksums from our helpers.
    std::string path = "/tmp/fl_cksum_" + std::to_string(getpid()) + ".pcap";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The pcap global header: magic, version 2.4, zone and accuracy 0, snap length 65535 and link
    // type 101. It is written in native byte order, which readers detect from the magic.
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101}; // raw IPv4 link type
    fwrite(gh, 1, 24, f);
    std::mt19937 rng(11);
    const int packets = 20;
    for (int k = 0; k < packets; k++) {
        // Payload lengths step by 37 with one added on odd k, mixing odd and even sizes from 0 up
        // to 704. The 28 bytes in front are a 20-byte IPv4 header and an 8-byte UDP header.
        size_t plen = static_cast<size_t>(k * 37 + (k % 2));
        std::vector<unsigned char> p(28 + plen);
        for (size_t i = 28; i < p.size(); i++) p[i] = static_cast<unsigned char>(rng());
        uint16_t total = htons(static_cast<uint16_t>(p.size())), ulen = htons(static_cast<uint16_t>(8 + plen));
        p[0] = 0x45;
        memcpy(&p[2], &total, 2);
        p[8] = 64;
        p[9] = 17;
        const unsigned char src[4] = {10, 127, 128, 130}, dst[4] = {10, 127, 128, static_cast<unsigned char>(131 + k)};
        memcpy(&p[12], src, 4);
        memcpy(&p[16], dst, 4);
        // The vector starts zeroed, so the header checksum field is still zero while it is summed.
        // The result is stored with memcpy as returned, which the test expects to be network
        // order.
        uint16_t c = ip_cksum_final(ip_cksum_add(p.data(), 20, 0));
        memcpy(&p[10], &c, 2);
        p[20] = 0x30, p[21] = 0x39, p[22] = 0x01, p[23] = static_cast<unsigned char>(k);
        memcpy(&p[24], &ulen, 2);
        // The UDP pseudo-header: source, destination, a zero byte, protocol 17 and the UDP length.
        // It is summed together with the UDP header, whose checksum field is still zero, and the
        // payload.
        unsigned char pseudo[12] = {};
        memcpy(pseudo, src, 4);
        memcpy(pseudo + 4, dst, 4);
        pseudo[9] = 17;
        memcpy(pseudo + 10, &ulen, 2);
        uint32_t s = ip_cksum_add(pseudo, 12, 0);
        s = ip_cksum_add(&p[20], 8 + plen, s);
        c = ip_cksum_final(s);
        // A computed zero is sent as 0xffff, because a zero UDP checksum means none was computed.
        if (c == 0) c = 0xffff;
        if (k == packets - 1) c ^= 0x0100; // the last one is damaged on purpose
        memcpy(&p[26], &c, 2);
        // Per-record header: zero timestamp seconds and microseconds, captured length and original
        // length.
        uint32_t rh[4] = {0, 0, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
        fwrite(rh, 1, 16, f);
        fwrite(p.data(), 1, p.size(), f);
    }
    fclose(f);
    std::string out = run("tshark -n -r " + path +
                          " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                          " -T fields -e ip.checksum.status -e udp.checksum.status 2>/dev/null");
    unlink(path.c_str());
    std::string want;
    // tshark reports checksum status 1 for good and 0 for bad. Only the last packet's UDP checksum
    // has a flipped bit.
    for (int k = 0; k < packets - 1; k++) want += "1\t1\n"; // 1: good
    want += "1\t0\n";                                        // 0: bad
    EXPECT_EQ(out, want);
}

TEST(Helpers, BoundedStrings) {
    char buf[8];
    memset(buf, 'X', sizeof buf);
    // A size of 1 leaves room only for the terminator, longer sources are cut to size - 1 bytes,
    // and a null source gives an empty string.
    str_copy(buf, "hello", 0);
    EXPECT_EQ(buf[0], 'X'); // nothing written into a zero-size buffer
    EXPECT_STREQ(str_copy(buf, "hello", 1), "");
    EXPECT_STREQ(str_copy(buf, "hello world", sizeof buf), "hello w");
    EXPECT_STREQ(str_copy(buf, nullptr, sizeof buf), "");
    char* d = str_dup_len("abcdef", 3);
    EXPECT_STREQ(d, "abc");
    free(d);
    EXPECT_EQ(str_dup_len("abc", 0), nullptr);
    // str_cmp treats null as "" and compares bytes as unsigned, so "\xe9" sorts after "a". It
    // returns -1, 0 or 1.
    EXPECT_EQ(str_cmp(nullptr, ""), 0);
    EXPECT_EQ(str_cmp("a", "\xe9"), -1);
    EXPECT_EQ(str_cmp("b", "a"), 1);
    const char* hay = "Proxy-Authenticate: NTLM";
    // A match returns a pointer into the haystack itself, here 20 bytes in.
    EXPECT_EQ(str_find_nocase(hay, "ntlm"), hay + 20);
    // '[' and '{', like '@' and '`', differ by 0x20 as upper and lower case letters do, yet they
    // must not match.
    EXPECT_EQ(str_find_nocase("[x]", "{"), nullptr); // only letters fold
    EXPECT_EQ(str_find_nocase("@", "`"), nullptr);
    EXPECT_EQ(str_find_nocase("", "a"), nullptr);
    EXPECT_STREQ(str_thousands(999), "999");
    EXPECT_STREQ(str_thousands(1000), "1,000");
    EXPECT_STREQ(str_thousands(1234567), "1,234,567");
    EXPECT_STREQ(str_thousands(18446744073709551615ull), "18,446,744,073,709,551,615");
    // r[0] equals r[8] while r[1] still reads "1" after seven more calls, so the results rotate
    // through eight buffers.
    const char* r[9];
    for (int i = 0; i < 9; i++) r[i] = str_thousands(static_cast<unsigned long long>(i));
    EXPECT_STREQ(r[1], "1"); // still valid after seven more calls
    EXPECT_EQ(r[0], r[8]);
    char app[10] = "ab";
    // The bound is the whole buffer, so 10 bytes hold nine characters plus the terminator.
    EXPECT_STREQ(str_append(app, "cdefghijkl", sizeof app), "abcdefghi");
    EXPECT_STREQ(str_or_quotes(""), "''");
    EXPECT_TRUE(mem_is_zero("\0\0\0", 3));
    EXPECT_FALSE(mem_is_zero("\0a", 2));
    EXPECT_STREQ(str_lower_copy(buf, "AbC-Z", sizeof buf), "abc-z");
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds.
    EXPECT_STREQ(str_duration(3725), "01:02:05");
    EXPECT_TRUE(str_is_hostname("plc-1.site_a"));
    EXPECT_FALSE(str_is_hostname(".x"));
    EXPECT_FALSE(str_is_hostname("a b"));
    EXPECT_TRUE(str_is_email("ops@example.net"));
    EXPECT_FALSE(str_is_email("@example.net"));
    EXPECT_FALSE(str_is_email("a<b@example.net"));
}

TEST(Helpers, CharacterSets) {
    char out[64];
    // The returned count excludes the terminator. Code points outside Latin-1, and a lead byte
    // with nothing after it, become '~'.
    EXPECT_EQ(str_utf8_to_latin1("caf\xc3\xa9", out, sizeof out), 4u);
    EXPECT_STREQ(out, "caf\xe9");
    EXPECT_EQ(str_utf8_to_latin1("\xe2\x82\xac!", out, sizeof out), 2u); // euro sign
    EXPECT_STREQ(out, "~!");
    EXPECT_STREQ((str_utf8_to_latin1("\xc3", out, sizeof out), out), "~"); // lead byte at the end
    EXPECT_STREQ((str_utf8_to_latin1(nullptr, out, sizeof out), out), "");
    // A 4-byte output holds three characters and the terminator.
    EXPECT_EQ(str_utf8_to_latin1("abcdef", out, 4), 3u);
    EXPECT_STREQ(out, "abc");
    // Code points outside Latin-1 become decimal references: U+20AC is 8364 and U+1F600 is 128512.
    str_utf8_to_latin1_ent("\xe2\x82\xac 5", out, sizeof out);
    EXPECT_STREQ(out, "&#8364; 5");
    str_utf8_to_latin1_ent("\xf0\x9f\x98\x80", out, sizeof out);
    EXPECT_STREQ(out, "&#128512;");
    // An incomplete sequence is dropped entirely, and so is a stray continuation byte such as
    // \x80.
    str_utf8_to_latin1_ent("\xe2\x82", out, sizeof out); // cut short at the terminator
    EXPECT_STREQ(out, "");
    str_utf8_to_latin1_ent("a\x80\xc3\xa9", out, sizeof out);
    EXPECT_STREQ(out, "a\xe9");
    // "ab" plus the 7-byte "&#8364;" would need 10 bytes. A reference that does not fit is left
    // out whole rather than cut.
    str_utf8_to_latin1_ent("ab\xe2\x82\xac", out, 6); // the reference does not fit
    EXPECT_STREQ(out, "ab");
    str_utf8_to_html("<a href=\"x\">&", out, sizeof out);
    EXPECT_STREQ(out, "&lt;a href=&quot;x&quot;&gt;&amp;");
    char* u = str_latin1_to_utf8_dup("caf\xe9");
    EXPECT_STREQ(u, "caf\xc3\xa9");
    free(u);
    // Each é takes two bytes, so a third does not fit in 5 bytes. With a 3-byte buffer the test
    // expects only "a", because conversion stops once two bytes of room remain.
    EXPECT_EQ(str_latin1_to_utf8("\xe9\xe9\xe9", out, 5), 4u);
    EXPECT_STREQ(out, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(str_latin1_to_utf8("abc", out, 3), 1u); // stops with two bytes of room
    EXPECT_STREQ(out, "a");
    // Python's codecs agree on every Latin-1 byte.
    std::string all;
    // Byte 0 is left out because it would end the C string.
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
    std::vector<char> big(1024);
    size_t n = str_latin1_to_utf8(all.c_str(), big.data(), big.size());
    std::string hex;
    for (size_t i = 0; i < n; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(big[i]));
        hex += h;
    }
    std::string py = run("python3 -c \"print(bytes(range(1,256)).decode('latin-1').encode('utf-8').hex())\"");
    EXPECT_EQ(hex + "\n", py);
    std::vector<char> back(512);
    // Converting back must return the original 255 bytes.
    str_utf8_to_latin1(big.data(), back.data(), back.size());
    EXPECT_EQ(std::string(back.data()), all);
}

TEST(Helpers, TokensAndQuoting) {
    char tok[32];
    const char* src = "  \"a b\\\"c\"\\n rest";
    // The quoted part is joined with its escapes resolved (\" and \n), and the token ends at the
    // unquoted space. The return value is the number of source bytes consumed.
    size_t used = str_token(src, tok, sizeof tok);
    EXPECT_STREQ(tok, "a b\"c\n");
    EXPECT_STREQ(src + used, " rest");
    size_t consumed = 0;
    // Input holding only whitespace yields no token.
    EXPECT_EQ(str_token_dup("   ", &consumed), nullptr);
    char q[32];
    str_quote("say \"hi\"\r\n\\", q, sizeof q);
    EXPECT_STREQ(q, "\"say \\\"hi\\\"\\r\\n\\\\\"");
    // With 5 bytes only the opening quote and "abc" fit, and no closing quote is written.
    str_quote("abcdef", q, 5);
    EXPECT_STREQ(q, "\"abc");
}

TEST(Helpers, ExpandNameAndFilePrintf) {
    // copy starts as a non-null value, to prove the call writes null into it for a name without
    // '#'.
    char* copy = reinterpret_cast<char*>(1);
    EXPECT_STREQ(addr_expand_name("plain", &copy), "plain");
    EXPECT_EQ(copy, nullptr);
    // A name starting with '#' gets the hook's prefix in front. The result is heap-allocated and
    // also returned through copy, which the caller frees.
    core_hooks.name_prefix = [] { return "7310:abc"; };
    const char* e = addr_expand_name("#NP", &copy);
    EXPECT_STREQ(e, "7310:abc#NP");
    EXPECT_EQ(e, copy);
    free(copy);
    // An expansion that is too long returns null and leaves copy null.
    EXPECT_EQ(addr_expand_name(("#" + std::string(300, 'x')).c_str(), &copy), nullptr);
    EXPECT_EQ(copy, nullptr);
    core_hooks.name_prefix = nullptr;

    std::string path = "/tmp/fl_fp_" + std::to_string(getpid());
    EXPECT_EQ(file_printf(path.c_str(), "%d:%s\n", 42, "x"), 0);
    EXPECT_EQ(run("cat " + path), "42:x\n");
    unlink(path.c_str());
    // A file that cannot be created makes file_printf return -1.
    EXPECT_EQ(file_printf("/nonexistent-dir/f", "x"), -1);
}

TEST(NetNames, ProtocolAndServiceNames) {
    EXPECT_STREQ(ip_proto_name(1), "icmp");
    EXPECT_STREQ(ip_proto_name(6), "tcp");
    EXPECT_STREQ(ip_proto_name(17), "udp");
    // An unknown protocol number comes back as its decimal text.
    EXPECT_STREQ(ip_proto_name(250), "250");  // no such protocol in any database
    const char* http = ip_service_name(80, 6);
    if (http) {
        EXPECT_STREQ(http, "http");  // only where /etc/services is installed
    }
    // Protocol 47 has no port-based services, so no name is found.
    EXPECT_EQ(ip_service_name(80, 47), nullptr);
}

TEST(NetNames, NormalisersRewriteInPlaceOrNameTheFault) {
    struct row {
        int (*fn)(char*, size_t);
        const char* in;
        const char* out;  // null: refused
        const char* error;
    } rows[] = {
        {ip_normalize_host, "10.1.2.3", "10.1.2.3", nullptr},
        {ip_normalize_host, "10.1.2.3/24", "10.1.2.3/24", nullptr},
        {ip_normalize_host, "10.1.2.3/255.255.0.0", "10.1.2.3/16", nullptr},
        {ip_normalize_host, "10.1.2.3 255.255.255.255", "10.1.2.3", nullptr},
        {ip_normalize_host, "10.1", nullptr, "invalid address: 10.1"},
        {ip_normalize_host, "10.1.2.3/33", nullptr, "invalid address: 10.1.2.3/33"},
        {ip_normalize_network, "10.1.2.3/24", "10.1.2.0/24", nullptr},
        {ip_normalize_network, "192.168.7.9 255.255.255.0", "192.168.7.0/24", nullptr},
        {ip_normalize_network, "10.1.2.0", nullptr, "invalid network: 10.1.2.0"},
        {ip_normalize_network, "10.1.2.0/255.0.255.0", nullptr, "invalid network: 10.1.2.0/255.0.255.0"},
        {ip_normalize_alias, "10.1.2.3/24", "10.1.2.3/24", nullptr},
        {ip_normalize_alias, "10.1.2.3/32", "10.1.2.3/32", nullptr},
        {ip_normalize_alias, "x.1.2.3/24", nullptr, "invalid IP alias: x.1.2.3/24"},
        {ip_append_host_prefix, "10.1.2.0", "10.1.2.0/32", nullptr},
        {ip_append_host_prefix, "10.1.2.1", "10.1.2.1", nullptr},
    };
    for (const row& r : rows) {
        char buf[64];
        // The normalisers rewrite their argument in place, so each input is copied into a writable
        // 64-byte buffer.
        snprintf(buf, sizeof buf, "%s", r.in);
        int rc = r.fn(buf, sizeof buf);
        if (r.out) {
            EXPECT_EQ(rc, 0) << r.in;
            EXPECT_STREQ(buf, r.out);
        } else {
            EXPECT_EQ(rc, -1) << r.in;
            EXPECT_STREQ(ip_normalize_error(), r.error);
        }
    }
}

// A ':' separator is rewritten as '-'. Reversed ranges, 0 and values above 65535 are refused. With
// protocol 1 a single small value is taken, but 300 and ranges are refused, and the error text
// says "type" instead of "port".
TEST(NetNames, PortRanges) {
    struct row {
        const char* in;
        int proto;
        const char* out;  // null: refused
    } rows[] = {
        {"80", 6, "80"},           {"1000-2000", 6, "1000-2000"}, {"1000:2000", 17, "1000-2000"},
        {"2000-1000", 6, nullptr}, {"0", 6, nullptr},             {"70000", 6, nullptr},
        {"8", 1, "8"},             {"300", 1, nullptr},           {"1-2", 1, nullptr},
        {"no-such-service-name", 6, nullptr},
    };
    for (const row& r : rows) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", r.in);
        int rc = ip_normalize_port_range(buf, sizeof buf, r.proto);
        if (r.out) {
            EXPECT_EQ(rc, 0) << r.in;
            EXPECT_STREQ(buf, r.out);
        } else {
            EXPECT_EQ(rc, -1) << r.in;
            EXPECT_NE(strstr(ip_normalize_error(), r.proto == 1 ? "invalid type: " : "invalid port: "), nullptr);
        }
    }
}

// In strict mode code points above 0xFFFF become '~', while overlong forms, surrogates and
// truncated sequences make the whole result null. The fallback mode copies bytes one by one when
// decoding fails, and UTF16_COPY copies bytes without decoding.
TEST(Utf16, StrictDecodingAndItsFallbacks) {
    struct row {
        const char* in;
        int mode;
        std::vector<uint16_t> out;  // empty: null
    } rows[] = {
        {"a\xC3\xA9\xE2\x82\xAC", UTF16_STRICT, {'a', 0xE9, 0x20AC}},
        {"\xF0\x9F\x98\x80x", UTF16_STRICT, {'~', 'x'}},  // above 0xFFFF
        {"\xC0\xAF", UTF16_STRICT, {}},                   // overlong
        {"\xED\xA0\x80", UTF16_STRICT, {}},               // a surrogate
        {"\xC3", UTF16_STRICT, {}},                       // cut by the end
        {"\xC3(", UTF16_FALLBACK_COPY, {0xC3, '('}},
        {"\xC3\xA9", UTF16_COPY, {0xC3, 0xA9}},
    };
    for (const row& r : rows) {
        uint16_t* got = str_utf8_to_utf16(r.in, r.mode);
        if (r.out.empty()) {
            EXPECT_EQ(got, nullptr) << r.in;
            continue;
        }
        ASSERT_NE(got, nullptr) << r.in;
        std::vector<uint16_t> v;
        // The result is zero-terminated and heap-allocated, so it is read up to the zero and then
        // freed.
        for (uint16_t* p = got; *p; p++) v.push_back(*p);
        EXPECT_EQ(v, r.out) << r.in;
        free(got);
    }
}

TEST(Utf16, BackToUtf8JoinsPairsAndGrows) {
    // 0xD83D followed by 0xDE00 is a pair and joins into one 4-byte sequence. The lone low
    // surrogate 0xDC00 becomes '~'.
    const uint16_t text[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 0};
    char* s = str_utf16_to_utf8(text);
    EXPECT_STREQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80~");
    free(s);
    // Each U+20AC takes 3 bytes, so 5000 of them make 15,000 bytes, forcing the output buffer to
    // grow several times.
    std::vector<uint16_t> big(5000, 0x20AC);  // 15,000 bytes: several steps
    big.push_back(0);
    s = str_utf16_to_utf8(big.data());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s), 15000u);
    free(s);
}

TEST(Strings, TwelveNamesAndDupOrNull) {
    EXPECT_EQ(str_name12_find("Jan"), 1);
    EXPECT_EQ(str_name12_find("Dec"), 12);
    EXPECT_EQ(str_name12_find("jan"), 0);
    EXPECT_EQ(str_name12_find(nullptr), 0);
    for (int n = 1; n <= 12; n++) EXPECT_EQ(str_name12_find(str_name12(n)), n);
    EXPECT_STREQ(str_name12(0), "???");
    EXPECT_STREQ(str_name12(13), "???");
    EXPECT_EQ(str_dup_nonempty(""), nullptr);
    EXPECT_EQ(str_dup_nonempty(nullptr), nullptr);
    char* s = str_dup_nonempty("x");
    EXPECT_STREQ(s, "x");
    free(s);
}

TEST(Strings, QuotedToAStreamAndLatin1Copy) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream's buffer and length are set on fclose. The buffer stays valid afterwards and
    // is freed by the caller.
    FILE* f = open_memstream(&buf, &len);
    size_t n = str_write_quoted(f, "a\"b\\c\r\n");
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "\"a\\\"b\\\\c\\r\\n\"");
    EXPECT_EQ(n, len);
    char q[32];
    str_quote("a\"b\\c\r\n", q, sizeof q);
    EXPECT_EQ(std::string(buf, len), q);  // the same text as the bounded writer
    free(buf);
    char* l = str_utf8_to_latin1_dup("caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_STREQ(l, "caf\xE9 ~");
    free(l);
}
