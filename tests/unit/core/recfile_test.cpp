/*
 * Tests the record-file layer, which turns arrays of fixed-layout structs into text lines of
 * Name=value pairs and reads those lines back into the same structs. A table of field offsets,
 * sizes, types and flags drives both directions. Records go to a file in the configuration folder
 * or, for a one-letter store key, into a configuration item, and both use the same descriptor
 * shape. Helper tests cover MAC text forms, the reversible scrambler used for secret fields, and
 * the link-up check that reads a status-line sign hook.
 */
#include "core/recfile.h"
#include "core/file_helpers.h"
#include "tests/unit/core/core_env.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Test record with one member for each field type in k_fields. The read-back test expects hidden
// to come back as 0, so the starred entry does not carry its value across.
struct agent_rec {
    int32_t enabled;
    char name[24];
    char* note;
    uint16_t port;
    int32_t offset;
    int8_t small;
    char secret[32];
    uint8_t key[6];
    uint32_t addr;
    char mac[20];
    int32_t hidden;
};

// Each entry gives the pair name, type, byte offset into agent_rec, size and flags. The sizes must
// match the members, for example 1 for the int8_t Small and 2 for the uint16_t Port. The pairs on
// a written line follow this table's order, as the expected text shows.
const recfile_field k_fields[] = {
    {"On", RECFILE_FLAG, offsetof(agent_rec, enabled), 4, 0},
    {"Name", RECFILE_TEXT, offsetof(agent_rec, name), 24, 0},
    {"Note", RECFILE_TEXT_PTR, offsetof(agent_rec, note), sizeof(char*), RECFILE_QUOTE},
    {"Port", RECFILE_UINT, offsetof(agent_rec, port), 2, 0},
    {"Offset", RECFILE_INT, offsetof(agent_rec, offset), 4, 0},
    {"Small", RECFILE_INT2, offsetof(agent_rec, small), 1, 0},
    {"Pass", RECFILE_SECRET, offsetof(agent_rec, secret), 32, 0},
    {"Key", RECFILE_BYTES, offsetof(agent_rec, key), 6, 0},
    {"Addr", RECFILE_IPV4, offsetof(agent_rec, addr), 4, 0},
    {"Mac", RECFILE_TEXT, offsetof(agent_rec, mac), 20, RECFILE_COLON_DASH},
    {"*Hidden", RECFILE_INT, offsetof(agent_rec, hidden), 4, 0},
};

// Sets every field to a non-zero value so that each pair is written. note points at a string
// literal, so a record built here must never have note freed, unlike a record filled by
// recfile_read.
agent_rec sample(const char* name) {
    agent_rec r{};
    r.enabled = 1;
    strcpy(r.name, name);
    r.note = const_cast<char*>("a \"b\" \\c");
    r.port = 8080;
    r.offset = -5;
    r.small = -1;
    strcpy(r.secret, "s3cret pass");
    r.key[0] = 0x1F;
    r.key[1] = 0xA0;  // then zero bytes, which are not written
    r.addr = inet_addr("10.1.2.3");
    strcpy(r.mac, "00:1a:2b:3c:4d:5e");
    r.hidden = 7;
    return r;
}

class RecFile : public CoreEnv {};

}  // namespace

// Writes two records to a file, checks the exact line text, then reads both back. The cleared flag
// on the second record checks that a zero flag is left off its line.
TEST_F(RecFile, LineFormatAndReadBack) {
    conf_init(nullptr);
    agent_rec recs[2] = {sample("first one"), sample("second")};
    recs[1].enabled = 0;
    // The descriptor holds the store name, the record count, the record stride and the field
    // table, and recfile_write walks count records of that stride.
    const recfile_desc d = {"agents.txt", 2, sizeof(agent_rec), k_fields, int(std::size(k_fields))};
    ASSERT_EQ(recfile_write(&d, recs), 0);

    char* text = file_read_text(config_file_path("agents.txt"));
    ASSERT_NE(text, nullptr);
    std::string t = text;
    free(text);
    std::string first = t.substr(0, t.find('\n'));
    // Every pair as the field's type writes it; the secret is not in clear.
    EXPECT_EQ(first.substr(0, first.find(" Pass=")),
              "On=on Name=\"first one\" Note=\"a \\\"b\\\" \\\\c\" Port=8080 Offset=-5 Small=-1");
    // The secret is written scrambled after a ~~ prefix, and its clear text must not appear
    // anywhere in the line.
    EXPECT_NE(first.find(" Pass=~~"), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    // Key writes only its leading non-zero bytes, Addr is written as a dotted address, and the
    // COLON_DASH flag turns the MAC's colons into dashes.
    EXPECT_EQ(first.substr(first.find(" Key=")), " Key=BpKa Addr=10.1.2.3 Mac=00-1a-2b-3c-4d-5e");
    EXPECT_EQ(t.substr(t.find('\n') + 1, 18), "Name=second Note=\"");  // a clear flag is not written

    agent_rec back[2];
    // recfile_read returns the number of records it filled. Each note comes back as a new heap
    // string, which is freed at the end of the test.
    ASSERT_EQ(recfile_read(&d, back), 2);
    EXPECT_EQ(back[0].enabled, 1);
    EXPECT_STREQ(back[0].name, "first one");
    ASSERT_NE(back[0].note, nullptr);
    EXPECT_STREQ(back[0].note, "a \"b\" \\c");
    EXPECT_EQ(back[0].port, 8080);
    EXPECT_EQ(back[0].offset, -5);
    EXPECT_EQ(back[0].small, -1);
    EXPECT_STREQ(back[0].secret, "s3cret pass");
    EXPECT_EQ(memcmp(back[0].key, recs[0].key, 6), 0);
    EXPECT_EQ(back[0].addr, recs[0].addr);
    EXPECT_STREQ(back[0].mac, "00-1a-2b-3c-4d-5e");
    // The starred field reads back as 0 although the written record held 7.
    EXPECT_EQ(back[0].hidden, 0);
    EXPECT_EQ(back[1].enabled, 0);
    EXPECT_STREQ(back[1].name, "second");
    free(back[0].note);
    free(back[1].note);

    // A store that was never written makes recfile_read return -1 rather than a count of 0.
    const recfile_desc none = {"none.txt", 1, sizeof(agent_rec), k_fields, int(std::size(k_fields))};
    EXPECT_EQ(recfile_read(&none, back), -1);
}

// One-letter store keys map to configuration items instead of files. A longer name gives -1, which
// is why agents.txt above goes to a file.
TEST_F(RecFile, ConfigurationStoresAndLinesThatDoNotFit) {
    conf_init(nullptr);
    EXPECT_EQ(recfile_store_key("a"), CONF_AGENT1);
    EXPECT_EQ(recfile_store_key("r"), CONF_RELAY1);
    EXPECT_EQ(recfile_store_key("s"), CONF_SERVER1);
    EXPECT_EQ(recfile_store_key("agents"), -1);

    agent_rec r = sample("cfg");
    const recfile_desc d = {"r", 1, sizeof(agent_rec), k_fields, int(std::size(k_fields))};
    ASSERT_EQ(recfile_write(&d, &r), 0);
    // The line is now held in the relay item, and reading through the same descriptor returns its
    // one record.
    EXPECT_EQ(std::string(conf_get(CONF_RELAY1)).substr(0, 18), "On=on Name=cfg Not");
    agent_rec back;
    ASSERT_EQ(recfile_read(&d, &back), 1);
    EXPECT_STREQ(back.name, "cfg");
    free(back.note);

    // A line longer than the item (1000 bytes) ends the write and keeps the
    // stored line.
    std::string long_note(1200, 'n');
    // A 1200-character note makes the line longer than the item. The write returns -1, the earlier
    // line stays stored, and a format message goes to the RAM log.
    r.note = long_note.data();
    EXPECT_EQ(recfile_write(&d, &r), -1);
    EXPECT_EQ(std::string(conf_get(CONF_RELAY1)).substr(0, 18), "On=on Name=cfg Not");
    bool logged = false;
    for (const log_line& l : ramlog_lines())
        if (l.text.find("invalid configuration file format detected") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

// Each row pairs one or two MAC texts with the expected result. A single text must be 12 hex
// digits in colon, dotted-group, dash or bare form. With two texts, both must be valid and name
// the same address regardless of case.
TEST(RecFileHelpers, MacIdentifiers) {
    struct row {
        const char* a;
        const char* b;
        int result;
    };
    const row rows[] = {
        {"00:1A:2b:3c:4d:5e", nullptr, 1},
        {"001A.2B3C.4D5E", nullptr, 1},
        {"00-1a-2b-3c-4d-5e", nullptr, 1},
        {"001a2b3c4d5e", nullptr, 1},
        {"00:1a:2b:3c:4d", nullptr, 0},      // 10 digits
        {"00:1a:2b:3c:4d:5e:6f", nullptr, 0},
        {"00:1a:2b:3c:4d:5g", nullptr, 0},
        {"00 1a 2b 3c 4d 5e", nullptr, 0},   // a blank is no separator
        {"", nullptr, 0},
        {nullptr, nullptr, 0},
        {"00:1A:2B:3C:4D:5E", "001a.2b3c.4d5e", 1},
        {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5f", 0},
        {"00:1A:2B:3C:4D:5E", "bad", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(recfile_check_mac(r.a, r.b), r.result) << (r.a ? r.a : "null") << " " << (r.b ? r.b : "null");
}

// For each input the scrambled text is (bits+5)/6 characters long; for example "pass word" is 9
// bytes, 72 bits, so (72+5)/6 = 12 characters. The output holds no blank, quote, backslash or
// equals sign, so it fits a pair unquoted, and unscrambling gives back the bytes and their length.
TEST(RecFileHelpers, ScramblerRoundTripsAndRefusesForeignText) {
    const char* texts[] = {"", "x", "pass word", "\xe9\xff~~=\"", "0123456789abcdefghij"};
    for (const char* t : texts) {
        char s[64], back[64];
        size_t n = recfile_scramble(t, s, sizeof s);
        EXPECT_EQ(n, (strlen(t) * 8 + 5) / 6) << t;
        EXPECT_EQ(strpbrk(s, " \"\\="), nullptr) << s;
        if (*t) {
            EXPECT_EQ(strstr(s, t), nullptr) << s;
        }
        EXPECT_EQ(recfile_unscramble(s, back, sizeof back), strlen(t));
        EXPECT_STREQ(back, t);
    }
    char out[8];
    // Text with a blank is not scrambler output, so the result is 0 and out is left as an empty
    // string.
    EXPECT_EQ(recfile_unscramble("abc def", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    // Ten bytes need (80+5)/6 = 14 characters plus a terminator, which is more than the 8-byte
    // buffer holds, so the result is 0.
    EXPECT_EQ(recfile_scramble("0123456789", out, sizeof out), 0u);  // 14 characters do not fit
}

// With no hook set the link counts as down. With a hook, only a '+' sign means up, and -1 or any
// other character means down.
TEST(RecFileHelpers, LinkUpFollowsTheStatusLineSign) {
    core_hooks_reset();
    EXPECT_FALSE(recfile_link_up());
    struct row {
        int sign;
        bool up;
    };
    // Static so that the lambda can read it without a capture.
    static int s_sign;
    core_hooks.status_line_sign = [] { return s_sign; };
    for (row r : {row{'+', true}, row{'-', false}, row{-1, false}, row{'?', false}}) {
        s_sign = r.sign;
        EXPECT_EQ(recfile_link_up(), r.up) << r.sign;
    }
    // Resets the hooks again so that later tests do not see this one.
    core_hooks_reset();
}
