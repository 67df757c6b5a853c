/*
 * Tests the portability layer: path joining and the cached config and status folders, conversion
 * between UTF-8, Latin-1, Latin-1 with numeric references and UTF-16, bounded and allocating
 * formatting, the per-thread ring of address strings, HTML escaping, registry reads by path, and
 * stat and unlink. Helpers such as joined, convert, u16le and le32 build inputs and turn C results
 * into strings, freeing what the library allocated. PortRegistry builds on CoreEnv and writes
 * values through the platform registry so that the reads by path have data to find.
 */
#include "platform/registry.h"
#include "tests/unit/core/core_env.h"

#include <cstring>
#include <thread>
#include <arpa/inet.h>

namespace {

// path_join returns an allocated string; the copy is taken before it is freed. A non-zero upper
// upper-cases the name.
std::string joined(const char* base, const char* name, int upper = 0) {
    char* p = path_join(base, name, upper);
    std::string s = p;
    free(p);
    return s;
}

TEST(PortPaths, Join) {
    // A base of ".", "" or null yields the name alone. Any other base is joined with '/', even
    // when it uses backslashes.
    EXPECT_EQ(joined(".", "serials.ks"), "serials.ks");
    EXPECT_EQ(joined(nullptr, "x"), "x");
    EXPECT_EQ(joined("", "x"), "x");
    EXPECT_EQ(joined("C:\\data", "x"), "C:\\data/x");
    EXPECT_EQ(joined("/var/lib", "proxies.ks", 1), "/var/lib/PROXIES.KS");
    // A base below the current folder is a real folder, not the current one.
    EXPECT_EQ(joined("./logs", "syslog0.txt"), "./logs/syslog0.txt");
}

TEST(PortPaths, FoldersAndTheirCaches) {
    // A null or "." config folder falls back to the install folder. A null status folder takes the
    // current config folder ("/cfg", set just above), while "." falls back to the install folder,
    // so the order of these calls matters.
    EXPECT_STREQ(path_set_config_dir(nullptr, "/install", 0), "/install");
    EXPECT_STREQ(path_set_config_dir(".", "/install", 0), "/install");
    EXPECT_STREQ(path_set_config_dir("/cfg", "/install", 0), "/cfg");
    EXPECT_STREQ(path_set_status_dir(nullptr, "/install", 0), "/cfg");
    EXPECT_STREQ(path_set_status_dir(".", "/install", 0), "/install");
    EXPECT_STREQ(path_set_status_dir("/status", "/install", 0), "/status");
    const char* a = config_file_path("serials.ks");
    EXPECT_STREQ(a, "/cfg/serials.ks");
    // The same name returns the same pointer. After the config folder changes, the path follows
    // the new folder.
    EXPECT_EQ(config_file_path("serials.ks"), a);  // served from the cache
    EXPECT_STREQ(status_file_path("syslog0.txt"), "/status/syslog0.txt");
    path_set_config_dir("/other", "/install", 0);
    EXPECT_STREQ(config_file_path("serials.ks"), "/other/serials.ks");
}

std::string convert(const std::string& in, int from, int to, size_t size = 256, bool* cut = nullptr) {
    std::string src = in;
    // Four zero bytes terminate the input whatever its set, UTF-16 included. The 0x7f fill shows
    // any byte the conversion did not write.
    src.append(4, '\0');
    std::string out(size, '\x7f');
    int n = charset_convert(src.data(), out.data(), size, from, to, cut);
    return out.substr(0, static_cast<size_t>(n));
}

std::string u16le(std::initializer_list<uint16_t> units) {
    std::string s;
    for (uint16_t u : units) {
        s += static_cast<char>(u & 0xff);
        s += static_cast<char>(u >> 8);
    }
    return s;
}

TEST(PortCharset, ConversionsBetweenTheSets) {
    // Pairs of input and expected output. Code points outside the target set become decimal
    // references in LATIN1_REF and '~' in plain Latin-1. Only decimal references from 1 to 1114111
    // are decoded; the rest stay as text. Above U+10FFFF gives '~'. An invalid or cut UTF-8
    // sequence ends the text.
    struct { std::string in; int from, to; std::string want; } cases[] = {
        {"\xC3\xA9\xE2\x82\xAC", CHARSET_UTF8, CHARSET_LATIN1_REF, "\xE9&#8364;"},
        {"\xE9&#8364;", CHARSET_LATIN1_REF, CHARSET_UTF8, "\xC3\xA9\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", CHARSET_UTF8, CHARSET_UTF16LE, u16le({0xD83D, 0xDE00})},
        {"\xF4\x8F\xBF\xBF", CHARSET_UTF8, CHARSET_UTF16LE, u16le({0xDBFF, 0xDFFF})},
        {"\xF0\x9F\x98\x80", CHARSET_UTF8, CHARSET_UTF16BE, std::string("\xD8\x3D\xDE\x00", 4)},
        {u16le({0xD83D, 0xDE00}), CHARSET_UTF16LE, CHARSET_UTF8, "\xF0\x9F\x98\x80"},
        {u16le({'a', 0xD800, 'b'}), CHARSET_UTF16LE, CHARSET_LATIN1_REF, "a&#55296;b"},  // lone surrogate
        {"\xE2\x82\xAC", CHARSET_UTF8, CHARSET_LATIN1, "~"},
        {"\xC3\xBF", CHARSET_UTF8, CHARSET_LATIN1_REF, "&#255;"},
        {"\xFF", CHARSET_LATIN1, CHARSET_UTF8, "\xC3\xBF"},
        {"&#65;&#0;&#;&#x41;&#99999999999;&#1114111;", CHARSET_LATIN1_REF, CHARSET_UTF8,
         "A&#0;&#;&#x41;&#99999999999;\xF4\x8F\xBF\xBF"},
        {"\xF4\x90\x80\x80", CHARSET_UTF8, CHARSET_UTF8, "~"},  // above U+10FFFF
        {"ok\x80tail", CHARSET_UTF8, CHARSET_UTF8, "ok"},       // stray continuation ends the text
        {"ok\xF8tail", CHARSET_UTF8, CHARSET_UTF8, "ok"},       // invalid lead byte
        {"ok\xE2\x82", CHARSET_UTF8, CHARSET_UTF8, "ok"},       // cut by the end
        {"&#1114111;", CHARSET_LATIN1_REF, CHARSET_LATIN1_REF, "~"},
    };
    for (auto& c : cases) EXPECT_EQ(convert(c.in, c.from, c.to), c.want) << c.in << " " << c.from << "->" << c.to;
}

TEST(PortCharset, TheTerminatorAlwaysHasRoom) {
    // Four bytes to UTF-16 keep two for the terminator: one character only.
    std::string out(4, '\x7f');
    bool cut = false;
    // UTF-16 needs two bytes per unit and two for the terminator, so 4 bytes hold only 'a'. The
    // result counts 2 bytes and the cut flag is set.
    EXPECT_EQ(charset_convert("abc", out.data(), 4, CHARSET_UTF8, CHARSET_UTF16LE, &cut), 2);
    EXPECT_EQ(out, std::string("a\0\0\0", 4));
    EXPECT_TRUE(cut);
    for (size_t size = 0; size <= 10; size++) {
        for (int to = 0; to <= 4; to++) {
            std::vector<unsigned char> buf(size + 4, 0xEE);
            int n = charset_convert("\xF0\x9F\x98\x80x\xC3\xA9", buf.data(), size, CHARSET_UTF8, to);
            // The terminator takes two bytes for sets 3 and up and one byte otherwise. A buffer
            // smaller than that gets nothing and the result is 0. Otherwise the result plus the
            // terminator fits, and the 0xEE sentinel at buf[size] stays untouched.
            size_t term = to >= 3 ? 2 : 1;
            if (size < term) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(buf[0], 0xEE) << "nothing written into " << size;
                continue;
            }
            ASSERT_LE(static_cast<size_t>(n) + term, size) << size << " " << to;
            for (size_t i = 0; i < term; i++) EXPECT_EQ(buf[static_cast<size_t>(n) + i], 0);
            EXPECT_EQ(buf[size], 0xEE) << "wrote past " << size << " for set " << to;
        }
    }
}

// A reference of ten bytes ("&#1114110;") is written whole or not at all.
TEST(PortCharset, ReferencesNeverOverrunTheEnd) {
    // For room from 1 to 12 the ten-byte reference is refused (null) below 10 and written whole
    // from 10. The sentinel at buf[room] is never touched.
    for (size_t room = 1; room <= 12; room++) {
        std::vector<unsigned char> buf(room + 1, 0xEE);
        unsigned char* end = buf.data() + room;
        unsigned char* next = charset_encode_char(0x10FFFE, buf.data(), end, CHARSET_LATIN1_REF);
        if (room < 10) {
            EXPECT_EQ(next, nullptr) << room;
        } else {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 10), "&#1114110;");
        }
        EXPECT_EQ(buf[room], 0xEE) << room;
    }
    bool cut = false;
    std::string out(12, '\0');
    // Ten bytes cannot hold the ten-byte reference and a terminator, so nothing is written but the
    // terminator, and cut is set.
    charset_convert("\xF4\x8F\xBF\xBE", out.data(), 10, CHARSET_UTF8, CHARSET_LATIN1_REF, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(out[0], 0);
}

TEST(PortCharset, MeasureAllocAndFold) {
    const char* text = "\xC3\xA9\xE2\x82\xAC!";
    // The measure counts the terminator: 1 for é, 7 for "&#8364;", 1 for '!' and 1 for the
    // terminator, which makes 10. In UTF-16BE it is three units of 2 bytes plus a 2-byte
    // terminator, which makes 8.
    EXPECT_EQ(charset_measure(text, CHARSET_UTF8, CHARSET_LATIN1_REF), 1u + 7u + 1u + 1u);
    EXPECT_EQ(charset_measure(text, CHARSET_UTF8, CHARSET_UTF16BE), 3u * 2u + 2u);
    size_t len = 0;
    char* block = charset_convert_alloc(text, &len, CHARSET_UTF8, CHARSET_LATIN1_REF);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, len), "\xE9&#8364;!");
    free(block);
    char fold[] = "caf\xC3\xA9 \xC2\xA0 \xE2\x82\xAC";
    // In place, UTF-8 sequences with a Latin-1 byte (é, the no-break space) become that byte; €
    // has none and stays UTF-8.
    charset_fold_utf8_latin1(fold);
    EXPECT_STREQ(fold, "caf\xE9 \xA0 \xE2\x82\xAC");
}

TEST(PortFormat, AllocatedAndBoundedTexts) {
    char* out = nullptr;
    std::string big(20000, 'z');
    // Allocating output is capped: 20000 characters come back as 15999.
    EXPECT_EQ(port_asprintf(&out, "%s", big.c_str()), 15999);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), 15999u);
    free(out);
    EXPECT_EQ(port_asprintf(&out, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(out, "7-x");
    free(out);
    char buf[8];
    // Returns the count written, not the length needed: 11 characters into 8 bytes give 7, and a
    // size of 0 gives 0.
    EXPECT_EQ(w32_snprintf(buf, sizeof buf, "%s", "abc"), 3);
    EXPECT_EQ(w32_snprintf(buf, sizeof buf, "%s", "abcdefghijk"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(w32_snprintf(buf, 0, "%s", "abc"), 0);
    // 0 means the whole source fit; 1 means it was cut to the buffer.
    EXPECT_EQ(port_strlcpy(buf, "abc", sizeof buf), 0);
    EXPECT_EQ(port_strlcpy(buf, "abcdefghijk", sizeof buf), 1);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(PortAddresses, RingOfFourPerThread) {
    const char* r[5];
    // Each thread cycles through four result buffers, so the fifth call reuses the first. r[0] and
    // r[4] are then the same pointer and show the fifth address.
    for (uint32_t i = 0; i < 5; i++) r[i] = ip_ntoa(htonl(0x0A000001u + i));
    EXPECT_STREQ(r[1], "10.0.0.2");
    EXPECT_STREQ(r[4], "10.0.0.5");
    EXPECT_EQ(r[0], r[4]);  // the fifth call took the first slot
    EXPECT_STREQ(r[0], "10.0.0.5");
    unsigned char a[4] = {255, 0, 127, 1};
    EXPECT_STREQ(ip_ntoa_ptr(a), "255.0.127.1");
    std::string other;
    std::thread([&] { other = ip_ntoa(htonl(0x7F000001u)); }).join();
    EXPECT_EQ(other, "127.0.0.1");
    // The other thread's call used its own ring, so this thread's third slot is unchanged.
    EXPECT_STREQ(r[2], "10.0.0.3");  // another thread has a ring of its own
}

TEST(PortHtml, EscapesAndPassesReferences) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // With flag 1 a line feed becomes <br>. A decimal reference above zero passes through; &#0;
    // and a bare &# are escaped. The result counts the bytes written.
    size_t n = html_escape_fput(f, "a<b\n&#8364; & \"x\" 'y' &#0; &# >", 1);
    fclose(f);
    std::string want = "a&lt;b<br>&#8364; &amp; &quot;x&quot; &#39;y&#39; &amp;#0; &amp;# &gt;";
    EXPECT_EQ(std::string(buf, len), want);
    EXPECT_EQ(n, want.size());
    free(buf);
    // Standard output means the web response.
    static std::string page;
    // Output to stdout goes through the web_write hook, which collects the page here.
    core_hooks.web_write = [](const char* d, size_t l) {
        page.append(d, l);
        return l;
    };
    // To stdout the count is 0; flag 0 keeps the line feed.
    EXPECT_EQ(html_escape_fput(stdout, "<p>\n", 0), 0u);
    html_escape_page("x&y");
    EXPECT_EQ(page, "&lt;p&gt;\nx&amp;y");
    // The variadic form formats, then escapes (line feeds stay).
    page.clear();
    html_escape_printf(stdout, "%s=%d\n", "<a&b>", 7);
    EXPECT_EQ(page, "&lt;a&amp;b&gt;=7\n");
    // Resets the hooks so web_write does not reach later tests.
    core_hooks_reset();
}

class PortRegistry : public CoreEnv {
protected:
    // Creates the key if needed and stores the value. A failed ASSERT returns only from this
    // helper.
    void put(int hive, const char* key, const char* name, uint32_t type, const std::string& data) {
        plat_reg_key* k = nullptr;
        ASSERT_EQ(plat_reg_open(hive, key, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k), 0);
        ASSERT_EQ(plat_reg_set(k, name, type, data.data(), static_cast<uint32_t>(data.size())), 0);
        plat_reg_close(k);
    }
    std::string read(const char* path, size_t size = 256) {
        std::string out(size, '\x7f');
        // The read reports 0 even for missing or unfitting values; only the text tells them apart.
        // Cutting at the first NUL shows what was written over the 0x7f fill.
        EXPECT_EQ(registry_read_path(path, out.data(), size), 0);
        return out.c_str();
    }
};

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

TEST_F(PortRegistry, ReadsValuesByPath) {
    // A UTF-16LE string value with é is read back as UTF-8, with the trailing zero units dropped.
    put(PLAT_HKLM, "SYSTEM\\Tcpip", "Hostname", PLAT_REG_SZ, u16le({'h', 0xE9, 's', 0, 0}));
    put(PLAT_HKCU, "Soft", "Count", PLAT_REG_DWORD, le32(4000000000u));
    put(PLAT_HKCU, "Soft", "Blob", PLAT_REG_BINARY, "\x01\x02");
    EXPECT_EQ(read("HKLM\\SYSTEM\\Tcpip\\Hostname"), "h\xC3\xA9s");
    EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SYSTEM\\Tcpip\\Hostname"), "h\xC3\xA9s");
    // A DWORD reads as unsigned decimal: 4000000000 does not become negative.
    EXPECT_EQ(read("HKCU\\Soft\\Count"), "4000000000");
    EXPECT_EQ(read("HKCU\\Soft\\Blob"), "");           // bytes only for the one known value
    EXPECT_EQ(read("HKCU\\Soft\\Missing"), "");
    EXPECT_EQ(read("hkcu\\Soft\\Count"), "");          // hive names are exact
    EXPECT_EQ(read("NoBackslash"), "");
    EXPECT_EQ(read("HKLM\\SYSTEM\\Tcpip\\Hostname", 4), "");  // does not fit: nothing
    // The text form (offered): the same read into 256 bytes.
    std::string long_name;  // UTF-16LE, 300 characters and the terminator
    for (int i = 0; i < 300; i++) long_name += u16le({'a'});
    long_name += u16le({0});
    put(PLAT_HKCU, "Soft", "Long", PLAT_REG_SZ, long_name);
    char text[256];
    EXPECT_EQ(registry_read_text("HKCU\\Soft\\Count", text), 0);
    EXPECT_STREQ(text, "4000000000");
    EXPECT_EQ(registry_read_text("HKCU\\Soft\\Long", text), 0);
    EXPECT_STREQ(text, "");  // 300 characters do not fit
    EXPECT_EQ(read("HKCU\\Soft\\Long", 512), std::string(300, 'a'));
}

TEST_F(PortRegistry, ConnectionSettingsBlob) {
    // Each text is stored as a 32-bit length followed by its bytes.
    auto text = [](const std::string& s) { return le32(static_cast<uint32_t>(s.size())) + s; };
    std::string blob = le32(70) + le32(3) + le32(2 | 4) + text("proxy:8080") + text("<local>") +
                       text("http://pac/x.pac") + le32(4) + text("more");
    put(PLAT_HKCU, "Internet Settings\\Connections", "DefaultConnectionSettings", PLAT_REG_BINARY, blob);
    EXPECT_EQ(read("HKCU\\Internet Settings\\Connections\\DefaultConnectionSettings"),
              "mww;proxy:8080;more;http://pac/x.pac");
    // Cut at every offset: what is whole is reported, nothing past the end is read.
    for (size_t cut = 0; cut <= blob.size(); cut++) {
        std::vector<unsigned char> data(blob.begin(), blob.begin() + static_cast<long>(cut));
        char out[256];
        registry_connection_settings(data.data(), data.size(), out, sizeof out);
        EXPECT_EQ(out[3], ';') << cut;
    }
    // A length field of 0xFFFFFFF0 goes far past the 15-byte blob, so none of it is taken and only
    // the empty fields are written.
    std::string huge = le32(70) + le32(3) + le32(2) + le32(0xFFFFFFF0u) + "abc";
    char out[16];
    registry_connection_settings(reinterpret_cast<const unsigned char*>(huge.data()), huge.size(), out, sizeof out);
    EXPECT_STREQ(out, "m--;;;");
}

TEST(PortFiles, StatAndUnlink) {
    temp_dir dir;
    std::string f = dir / "f";
    FILE* fp = fopen(f.c_str(), "w");
    fputs("12345", fp);
    fclose(fp);
    port_stat_info st{};
    ASSERT_EQ(port_stat(f.c_str(), &st), 0);
    // The size is the five bytes written; once the file is unlinked, both stat and a second unlink
    // fail.
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(port_unlink(f.c_str()), 0);
    EXPECT_NE(port_stat(f.c_str(), &st), 0);
    EXPECT_NE(port_unlink(f.c_str()), 0);
}

}  // namespace
