/*
 * Tests for the configuration table: the item table's defaults and flags, lookup by name, setting
 * and committing items, loading from the store, `.reg` and JSON export and import, resets,
 * identity creation, and keeping secrets out of the log. The `Conf` fixture reads and seeds the
 * store directly through the platform registry calls, so a test sees exactly what a commit wrote
 * or deleted instead of going back through `conf_get`. Most tests call `conf_init` first and check
 * results both in memory and in the store. The log checks read lines back with `ramlog_lines()`.
 */
#include "platform/errors.h"
#include "platform/registry.h"
#include "tests/unit/core/core_env.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <regex>

namespace {

// Tests using this fixture run on `CoreEnv`, and its helpers all work on the one store key below.
class Conf : public CoreEnv {
protected:
    static constexpr const char* key = "Software\\Quorvel\\V7310";

    // The stored REG_SZ value as bytes, or "<missing>" / "<type N>".
    std::string stored(const char* name) {
        plat_reg_key* k = nullptr;
        if (plat_reg_open(PLAT_HKCU, key, PLAT_REG_READ, &k) != 0) return "<missing>";
        uint8_t buf[8192];
        uint32_t type = 0, size = sizeof buf;
        int rc = plat_reg_query(k, name, &type, buf, &size);
        plat_reg_close(k);
        if (rc != 0) return "<missing>";
        if (type != PLAT_REG_SZ) return "<type " + std::to_string(type) + ">";
        return std::string(reinterpret_cast<char*>(buf), size);
    }
    void seed(const char* name, uint32_t type, const std::string& data) {
        plat_reg_key* k = nullptr;
        ASSERT_EQ(plat_reg_open(PLAT_HKCU, key, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k), 0);
        ASSERT_EQ(plat_reg_set(k, name, type, data.data(), static_cast<uint32_t>(data.size())), 0);
        plat_reg_close(k);
    }
    // Widens each ASCII byte to UTF-16LE with a zero high byte and adds a two-byte terminator, so
    // "7" becomes the four bytes 7,0,0,0.
    static std::string utf16z(const std::string& ascii) {
        std::string s;
        for (char c : ascii) {
            s += c;
            s += '\0';
        }
        return s + std::string(2, '\0');
    }
    // Calls the export with the same cursor until it returns 0 or less, joining the pieces; the
    // 10000-call cap ends the loop should a cursor stop advancing.
    std::string export_all(int chunk) {
        std::string out;
        std::vector<char> buf(static_cast<size_t>(chunk));
        int cursor = 0, n;
        int calls = 0;
        while ((n = conf_export_reg(buf.data(), chunk, &cursor)) > 0) {
            out.append(buf.data(), static_cast<size_t>(n));
            if (++calls > 10000) break;
        }
        return out;
    }
    // `conf_import_reg` takes a non-const pointer, so it gets a private copy rather than the
    // caller's string.
    int import(const std::string& text) {
        std::string copy = text;
        return conf_import_reg(copy.data());
    }
};

TEST_F(Conf, TableAfterInit) {
    conf_init(nullptr);
    // Expected rows in table order; a null name or default is compared as "", and row 15 has
    // neither.
    struct { int index; const char* name; uint16_t flags; uint16_t size; const char* def; } rows[] = {
        {0, "Revision", 0, 32, "v7310_18513"}, {1, "Devname", 0, 128, "Fernlock"},
        {2, "HostIP", 0, 128, "10.127.128.130"}, {3, "Model", 0, 128, "Fernlock"},
        {4, "Serial", 0x73, 128, ""}, {5, "Serial2", 0x73, 128, ""}, {6, "Server", 0, 128, ""},
        {7, "Domain", 0, 128, ""}, {8, "Name", 0, 128, "Fernlock"}, {9, "Hostname", 0, 128, ""},
        {10, "Protocol", 0x100, 1, "0"}, {11, "ProxyAddress", 0, 128, ""}, {12, "ProxyUser", 0, 128, ""},
        {13, "ProxyPass", 0x400, 128, ""}, {14, "KeepAlive", 0x100, 4, "0"}, {15, nullptr, 0, 0, nullptr},
        {16, "AccessLevel", 0x100, 1, "2"}, {17, "AccessNP", 0x100, 1, "2"}, {18, "ForceAccess", 0x100, 1, "0"},
        {19, "Ckey", 0x800, 34, ""}, {20, "KSCertSerial", 0, 32, "0"}, {21, "LANaddr", 0x200, 4, "10.127.128.129"},
        {22, "LANmask", 0x200, 4, "255.255.255.224"}, {23, "WANaddr", 0x200, 4, "127.0.0.1"},
        {24, "WANmask", 0x200, 4, "255.0.0.0"}, {25, "TrayLang", 0, 6, "en"}, {26, "StatLang", 0, 6, "en"},
        {27, "SaveOK", 0, 1, "1"}, {28, "WBAddr", 0, 32, ""}, {29, "FLA", 0, 32, ""}, {30, "KSA", 0, 32, ""},
        {31, "COMport", 0x43, 4, ""}, {32, "Language", 0x43, 8, ""}, {33, "DisableAuth", 0x143, 1, "0"},
        {34, "Agent%d", 0, 2000, ""}, {35, "Relay%d", 0, 1000, ""}, {36, "Server%d", 0, 1000, ""},
        {34, "Agent%d", 0x3, 2000, ""}, {35, "Relay%d", 0x3, 1000, ""}, {36, "Server%d", 0x3, 1000, ""},
    };
    // A changed row count fails here before any field comparison runs.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(CONF_ROW_COUNT));
    for (int i = 0; i < CONF_ROW_COUNT; i++) {
        const conf_item& it = conf_table[i];
        auto& r = rows[i];
        EXPECT_EQ(it.id, r.index) << i;
        EXPECT_STREQ(it.name ? it.name : "", r.name ? r.name : "") << i;
        EXPECT_EQ(it.flags, r.flags) << i;
        EXPECT_EQ(it.size, r.size) << i;
        EXPECT_STREQ(it.def ? it.def : "", r.def ? r.def : "") << i;
        // Rows from `CONF_ITEM_COUNT` on and raw items are skipped, because only the others have a
        // text value to match against their default.
        if (i < CONF_ITEM_COUNT && !(it.flags & CONF_RAW)) {
            EXPECT_STREQ(conf_get(i), r.def ? r.def : "") << i;
        }
    }
    // The `%d` templates are formatted with the number 1: "Agent%d" gives "Agent1".
    EXPECT_STREQ(conf_item_name(&conf_table[CONF_AGENT1]), "Agent1");
    EXPECT_STREQ(conf_item_name(&conf_table[CONF_SERVER1]), "Server1");
    // An index past the table gives "" rather than an error.
    EXPECT_STREQ(conf_get(99), "");
}

TEST_F(Conf, ItemIndexByName) {
    // Matching ignores case; numbered items accept only number 1, leading zeros allowed
    // ("agent01"); a bare "server" is item 6 while "server1" is 36; an overlong digit run is
    // refused.
    struct { const char* name; int index; } cases[] = {
        {"AGENT1", 34}, {"agent2", -1}, {"agent", -1}, {"agent01", 34}, {"Relay1", 35}, {"relay", -1},
        {"Server1", 36}, {"server1", 36}, {"server", 6}, {"SERVER", 6}, {"server2", -1}, {"serverx", -1},
        {"comport", 31}, {"DisableAuth", 33}, {"Revision", 0}, {"", -1}, {"nosuch", -1},
        {"agent99999999999999999999", -1},
    };
    for (auto& c : cases) EXPECT_EQ(conf_item_index(c.name), c.index) << c.name;
}

// `conf_set` returns 1 only when a saved item really changes, and logs "Set(name,value) => old
// (state)".
TEST_F(Conf, SetReportsChangesOfSavedItems) {
    conf_init(nullptr);
    log_debug_level = 4;
    EXPECT_EQ(conf_set(CONF_SERVER, ""), 0);
    auto lines = ramlog_lines();
    EXPECT_EQ(lines.back().text, "Set(Server,) =>  (unchanged)");
    EXPECT_EQ(conf_set(CONF_SERIAL, "7310:abc"), 1);
    EXPECT_TRUE(conf_table[CONF_SERIAL].flags & CONF_DIRTY);
    // The serial is masked as **** in both the new and the old value.
    EXPECT_EQ(ramlog_lines().back().text, "Set(Serial,****) => **** (modified)");
    EXPECT_EQ(conf_set(CONF_SERVER, "example.net"), 0);  // not a saved item here
    EXPECT_STREQ(conf_get(CONF_SERVER), "example.net");
    // A null value clears the item to "".
    EXPECT_EQ(conf_set(CONF_SERVER, nullptr), 0);
    EXPECT_STREQ(conf_get(CONF_SERVER), "");
    // All change bits are cleared first, so bit value 2 can only come from the `WBAddr` set below.
    core_config_changed_clear(~0u);
    conf_set(CONF_WBADDR, "x");
    EXPECT_EQ(core_config_changed() & 2, 0u);  // WBAddr is not saved, so never "changed"
    // An integer is stored as decimal text and read back as the same number.
    EXPECT_EQ(conf_set_uint(CONF_COMPORT, 12), 1);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "12");
    EXPECT_EQ(conf_get_uint(CONF_COMPORT), 12u);
}

TEST_F(Conf, CommitWritesUtf16AndDeletesDefaults) {
    conf_init(nullptr);
    conf_set(CONF_COMPORT, "7");
    // A Latin-1 é followed by the decimal reference for 8364 (0x20AC), which the commit writes as
    // the UTF-16 code units E9 and 20AC.
    conf_set(CONF_LANGUAGE, "d\xE9&#8364;");
    EXPECT_EQ(stored("COMport"), "<missing>");  // not before the commit
    conf_commit();
    EXPECT_EQ(stored("COMport"), utf16z("7"));
    EXPECT_EQ(stored("Language"), std::string("d\0\xE9\0\xAC\x20\0\0", 8));
    EXPECT_FALSE(conf_table[CONF_COMPORT].flags & CONF_DIRTY);
    // An item set back to its empty default has its stored value deleted at the next commit.
    conf_set(CONF_LANGUAGE, "");
    conf_commit();
    EXPECT_EQ(stored("Language"), "<missing>");
    EXPECT_EQ(stored("DisableAuth"), "<missing>");  // never changed, never written
    // A reload gives back what was stored.
    conf_release();
    conf_init(nullptr);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "7");
}

// A second `conf_init` reloads saved items from the store, so `COMport` drops back to the seeded
// 3, while the serial and the unsaved `Server` keep their in-memory values.
TEST_F(Conf, RepeatedInitKeepsIdentitiesAndReloadsTheRest) {
    seed("COMport", PLAT_REG_SZ, utf16z("3"));
    conf_init(nullptr);
    conf_set(CONF_SERIAL, "7310:keepme");
    conf_set(CONF_COMPORT, "9");
    conf_set(CONF_SERVER, "in.memory");
    conf_init(nullptr);
    EXPECT_STREQ(conf_get(CONF_SERIAL), "7310:keepme");
    EXPECT_STREQ(conf_get(CONF_COMPORT), "3");
    EXPECT_STREQ(conf_get(CONF_SERVER), "in.memory");
}

TEST_F(Conf, StoredValuesOfTheWrongKindAreNotLoaded) {
    // A DWORD where a string is expected, a value one character too long, an odd byte length and a
    // lone high surrogate (0xD83D is 55357) each test one load rule.
    seed("COMport", PLAT_REG_DWORD, std::string("\x07\0\0\0", 4));
    seed("Language", PLAT_REG_SZ, utf16z(std::string(32, 'L')));  // 32 characters: one too many
    seed("DisableAuth", PLAT_REG_SZ, std::string("1\0\0", 3));   // odd length
    seed("Serial", PLAT_REG_SZ, std::string("7\0\x3D\xD8\0\0", 6));  // lone surrogate
    conf_init(nullptr);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "");
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "");
    // The odd trailing byte is dropped, and "1" still loads.
    EXPECT_STREQ(conf_get(CONF_DISABLEAUTH), "1");
    // The unpaired surrogate becomes the decimal reference "&#55357;" rather than refusing the
    // value.
    EXPECT_STREQ(conf_get(CONF_SERIAL), "7&#55357;");
    bool refused = false;
    for (auto& l : ramlog_lines()) refused |= l.text == "Conf: failed to set 'Language'";
    EXPECT_TRUE(refused);
    // A refused value is left in the store, not deleted.
    EXPECT_EQ(stored("Language"), utf16z(std::string(32, 'L')));  // the store keeps it
    // 31 characters fit.
    seed("Language", PLAT_REG_SZ, utf16z(std::string(31, 'L')));
    conf_release();
    conf_init(nullptr);
    EXPECT_EQ(std::string(conf_get(CONF_LANGUAGE)), std::string(31, 'L'));
}

// On a fresh store each saved item is at its default, so it is exported as a deletion
// (`"name"=-`).
TEST_F(Conf, ExportOfAFreshStoreAndAnyChunkSize) {
    conf_init(nullptr);
    const std::string fresh =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Quorvel\\V7310]\r\n"
        "\"COMport\"=-\r\n\"Language\"=-\r\n\"DisableAuth\"=-\r\n\r\n";
    EXPECT_EQ(export_all(4000), fresh);
    conf_set(CONF_COMPORT, "a\"b");
    conf_set(CONF_LANGUAGE, "c\\d");
    conf_set(CONF_SERIAL, "secret");
    std::string whole = export_all(4000);
    // Quotes and backslashes inside values are escaped with a backslash, and the serial is never
    // exported.
    EXPECT_NE(whole.find("\"COMport\"=\"a\\\"b\"\r\n\"Language\"=\"c\\\\d\"\r\n"), std::string::npos) << whole;
    EXPECT_EQ(whole.find("secret"), std::string::npos);
    // Every buffer size from 1 to 300 must give the same text, so a piece boundary may fall on any
    // byte, even inside an escape.
    for (int chunk = 1; chunk <= 300; chunk++) EXPECT_EQ(export_all(chunk), whole) << chunk;
    // Past the end every further call returns 0.
    char buf[64];
    int cursor = 0;
    while (conf_export_reg(buf, sizeof buf, &cursor) > 0) {}
    // Once past the end, the cursor keeps returning 0, even with a zero-size buffer.
    EXPECT_EQ(conf_export_reg(buf, sizeof buf, &cursor), 0);
    EXPECT_EQ(conf_export_reg(buf, 0, &cursor), 0);
}

TEST_F(Conf, ImportSetsSavedItemsAndCommits) {
    conf_init(nullptr);
    static int cleared;
    cleared = 0;
    core_hooks.cert_lock_clear = [] { cleared++; };
    // Returns 2 for `COMport` and `Language`: the serial is refused, a line with leading spaces
    // and no quotes is accepted, and unknown names and malformed lines are skipped.
    EXPECT_EQ(import("Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_CURRENT_USER\\Software\\Quorvel\\V7310]\r\n"
                     "\"COMport\"=\"7\"\r\n"
                     "\"Serial\"=\"stolen\"\r\n"
                     "  Language=x\\y\r\n"
                     "\"nosuch\"=\"1\"\r\n"
                     "garbage line\r\n"
                     "\"unterminated=\"1\"\r\n"),
              2);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "7");
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "x\\y");
    EXPECT_STREQ(conf_get(CONF_SERIAL), "");
    EXPECT_EQ(stored("COMport"), utf16z("7"));
    // A plain import neither clears the certificate lock nor raises any signal.
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(core_hooks_signals(), 0u);
    // "-" gives the default back (and deletes the stored value).
    EXPECT_EQ(import("\"COMport\"=-\n"), 1);
    EXPECT_EQ(stored("COMport"), "<missing>");
    // A new server clears the certificate lock and sets SaveOK; an access
    // level raises signal 25.
    conf_set(CONF_SAVEOK, "0");
    // Returns 0 because neither item is counted, yet their side effects still happen: a new server
    // clears the lock and sets `SaveOK`, and an access level raises signal 25.
    EXPECT_EQ(import("\"Server\"=\"other.example\"\n\"AccessLevel\"=\"2\"\n"), 0);
    EXPECT_EQ(cleared, 1);
    EXPECT_STREQ(conf_get(CONF_SAVEOK), "1");
    EXPECT_EQ(core_hooks_signals(), 1u << 25);
    EXPECT_STREQ(conf_get(CONF_SERVER), "");  // Server itself is not a saved item here
}

TEST_F(Conf, ImportSurvivesMalformedText) {
    conf_init(nullptr);
    const char* texts[] = {
        "", "\"", "\"COMport\"", "\"COMport\"=", "\"COMport\"=\"", "\"COMport\"=\"\\", "=", "\"\"=\"\"",
        "COMport=\"abc\\", "[HKEY_CURRENT_USER\\Software\\Quorvel\\V7310", "Software\\Quorvel\\V7310]COMport=5",
        "\r\r\r\n\n\t \"COMport\"=\"9\"",
    };
    // None of these texts may stop the import; only the last, after its run of CR, LF, tab and
    // space, sets `COMport` to 9.
    for (const char* t : texts) import(t);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "9");
    std::string long_value = "\"Language\"=\"" + std::string(5000, 'q') + "\"";
    import(long_value);
    // A 5000-character value is cut to the item's 31 characters rather than refused.
    EXPECT_EQ(std::string(conf_get(CONF_LANGUAGE)), std::string(31, 'q'));
}

// Export, clear and import, then export again: a value full of quotes and backslashes must come
// back byte for byte.
TEST_F(Conf, ExportImportRoundTrip) {
    conf_init(nullptr);
    conf_set(CONF_COMPORT, "\"\\\"");
    conf_set(CONF_LANGUAGE, "a b=c");
    conf_set(CONF_DISABLEAUTH, "1");
    std::string text = export_all(4000);
    conf_set(CONF_COMPORT, nullptr);
    conf_set(CONF_LANGUAGE, nullptr);
    conf_set(CONF_DISABLEAUTH, nullptr);
    import(text);
    EXPECT_EQ(export_all(4000), text);
}

TEST_F(Conf, ArgumentsByNameAndPosition) {
    // Positional values mixed with name=value arguments; an unknown name is logged, and a saved
    // item changed by an argument is committed at init.
    const char* argv[] = {"example.net", "domain", "", "unknown=1", "COMport=4", "n", "h", "1", "px", "pu", "pp",
                          "60", "x15", "3", "3", "1", "too", "many", nullptr};
    conf_init(const_cast<char**>(argv));
    EXPECT_STREQ(conf_get(CONF_SERVER), "example.net");
    EXPECT_STREQ(conf_get(CONF_DOMAIN), "domain");
    EXPECT_STREQ(conf_get(CONF_COMPORT), "4");
    EXPECT_STREQ(conf_get(CONF_KEEPALIVE), "60");
    EXPECT_STREQ(conf_get(CONF_FORCEACCESS), "1");
    EXPECT_EQ(stored("COMport"), utf16z("4"));  // a changed saved item is committed
    bool reported = false;
    for (auto& l : ramlog_lines()) reported |= l.text == "Conf: unknown item 'unknown'";
    EXPECT_TRUE(reported);
}

TEST_F(Conf, CopiesAreTerminatedAndSized) {
    conf_init(nullptr);
    conf_set(CONF_COMPORT, std::string(31, 'c').c_str());
    char out[5] = {'x', 'x', 'x', 'x', '#'};
    // The copy writes at most the item's size: for `COMport` that is 3 characters plus NUL, and
    // out[4] keeps its marker.
    conf_get_copy(CONF_COMPORT, out);  // item size 4
    EXPECT_STREQ(out, "ccc");
    EXPECT_EQ(out[4], '#');
    uint8_t one[2] = {0, 0xEE};
    // A one-byte integer item is copied as one binary byte, here the default 2.
    conf_get_copy(CONF_ACCESSLEVEL, one);
    EXPECT_EQ(one[0], 2);
    EXPECT_EQ(one[1], 0xEE);
    uint32_t addr = 0;
    conf_get_copy(CONF_LANADDR, &addr);
    EXPECT_EQ(addr, htonl(0x0A7F8081u));
    uint32_t keep = 0;
    // A 32-bit item holds values above the signed range.
    conf_set(CONF_KEEPALIVE, "4000000000");
    conf_get_item32(CONF_KEEPALIVE, &keep);
    EXPECT_EQ(keep, 4000000000u);
    uint32_t untouched = 77;
    // A text item leaves the output untouched and logs the wrong type.
    conf_get_item32(CONF_SERVER, &untouched);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(ramlog_lines().back().text, "ITEM32 WRONG TYPE - CFG(6)");
    // An address that does not parse also leaves the output untouched.
    conf_set(CONF_LANADDR, "300.1.1.1");
    conf_get_item32(CONF_LANADDR, &untouched);
    EXPECT_EQ(untouched, 77u);
}

TEST_F(Conf, RawItemsTakeOnlyTheGivenBytes) {
    conf_init(nullptr);
    // A short text is copied only up to its end, so byte 2 is the NUL.
    EXPECT_EQ(conf_set(CONF_CKEY, "ab"), 1);  // a short text is not read past its end
    unsigned char key[34];
    conf_get_copy(CONF_CKEY, key);
    EXPECT_EQ(key[0], 'a');
    EXPECT_EQ(key[2], 0);
    unsigned char bytes[40];
    for (int i = 0; i < 40; i++) bytes[i] = static_cast<unsigned char>(i + 1);
    // Of 40 given bytes only the item's 34 are kept.
    conf_set_typed(2, CONF_CKEY, bytes, sizeof bytes);
    conf_get_copy(CONF_CKEY, key);
    EXPECT_EQ(memcmp(key, bytes, 34), 0);
    // Clearing a raw item returns 0 and zeroes it.
    EXPECT_EQ(conf_set(CONF_CKEY, nullptr), 0);
    conf_get_copy(CONF_CKEY, key);
    EXPECT_EQ(key[0], 0);
}

TEST_F(Conf, TypedSetsAndDeferredCommit) {
    conf_init(nullptr);
    uint32_t v = 0x0105;
    // With 2 as the first argument the change is not committed yet, so the store still lacks
    // `COMport`.
    EXPECT_EQ(conf_set_typed(2, CONF_COMPORT, "12", 2), 1);
    EXPECT_EQ(stored("COMport"), "<missing>");
    // The value 0x0105 given for a one-byte item keeps its low byte, 5, and this call commits at
    // once, the pending change included.
    EXPECT_EQ(conf_set_typed(0, CONF_DISABLEAUTH, &v, 4), 1);  // 1-byte item: the low byte
    EXPECT_STREQ(conf_get(CONF_DISABLEAUTH), "5");
    EXPECT_EQ(stored("COMport"), utf16z("12"));  // the pending change went out too
    EXPECT_EQ(stored("DisableAuth"), utf16z("5"));
    // A four-byte address in network order is shown as dotted text.
    uint32_t a = htonl(0xC0A80001u);
    conf_set_typed(2, CONF_WANADDR, &a, 4);
    EXPECT_STREQ(conf_get(CONF_WANADDR), "192.168.0.1");
    // Ten bytes into an item of size 8 leave 7 characters.
    conf_set_typed(2, CONF_LANGUAGE, "abcdefghij", 10);  // text items are cut to size - 1
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "abcdefg");
}

TEST_F(Conf, ResetBeforeAnyInitIsSafe) {
    seed("Serial", PLAT_REG_SZ, utf16z("7310:old"));
    seed("COMport", PLAT_REG_SZ, utf16z("5"));
    // A full reset before any init clears the log first, wipes the store including the serial, and
    // leaves items at their defaults.
    conf_reset(1);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "");
    EXPECT_STREQ(conf_get(CONF_PROTOCOL), "0");
    EXPECT_EQ(stored("Serial"), "<missing>");
    EXPECT_EQ(stored("COMport"), "<missing>");
    auto lines = ramlog_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, "Factory Reset");  // the log was cleared first
}

// A plain reset keeps the identities in memory and in the store, deletes the other stored items,
// and logs the reset.
TEST_F(Conf, PlainResetKeepsIdentities) {
    conf_init(nullptr);
    conf_set(CONF_SERIAL, "7310:mine");
    conf_set(CONF_COMPORT, "3");
    conf_commit();
    conf_reset(0);
    EXPECT_STREQ(conf_get(CONF_SERIAL), "7310:mine");
    EXPECT_STREQ(conf_get(CONF_COMPORT), "");
    EXPECT_EQ(stored("Serial"), utf16z("7310:mine"));
    EXPECT_EQ(stored("COMport"), "<missing>");
    EXPECT_EQ(ramlog_lines().back().text, "Reset of configuration");
}

TEST_F(Conf, IdentitiesAreCreatedAndSavedAtOnce) {
    conf_init(nullptr);
    // `conf_ensure_ids` creates a serial of "7310:" plus 12 alphanumerics and a 64-character
    // secondary id, writes both at once, and keeps them on a second call.
    ASSERT_EQ(conf_ensure_ids(), 0);
    std::string serial = conf_get(CONF_SERIAL), serial2 = conf_get(CONF_SERIAL2);
    EXPECT_TRUE(std::regex_match(serial, std::regex("7310:[0-9A-Za-z]{12}"))) << serial;
    EXPECT_TRUE(std::regex_match(serial2, std::regex("[0-9A-Za-z]{64}"))) << serial2;
    EXPECT_EQ(stored("Serial"), utf16z(serial));
    EXPECT_EQ(stored("Serial2"), utf16z(serial2));
    EXPECT_EQ(conf_ensure_ids(), 0);
    EXPECT_EQ(conf_get(CONF_SERIAL), serial);
    char digits[11];
    // Ten characters, of which the last 4 are digits, as the pattern checks.
    conf_random_text(digits, 10, 4);
    EXPECT_TRUE(std::regex_match(digits, std::regex("[0-9A-Za-z]{6}[0-9]{4}"))) << digits;
}

// A store that exists but cannot be read may hold the identity: init reports
// it, loads nothing, applies no argument, and no identity is made over it.
TEST_F(Conf, UnreadableStoreMakesNoIdentity) {
    conf_init(nullptr);
    ASSERT_EQ(conf_ensure_ids(), 0);
    std::string serial = conf_get(CONF_SERIAL);
    std::string hive = dir / "registry/HKEY_CURRENT_USER.hive";
    std::string text;
    { std::ifstream f(hive, std::ios::binary); text.assign(std::istreambuf_iterator<char>(f), {}); }
    // The hive file is cut to 0 bytes, to 100 bytes, and to just before its last "END " line (the
    // newline before it kept); each cut must fail init with `FL_ERROR_BADDB`, load nothing and
    // apply no argument.
    for (size_t cut : {size_t{0}, size_t{100}, text.rfind("\nEND ") + 1}) {
        conf_release();
        { std::ofstream(hive, std::ios::binary | std::ios::trunc) << text.substr(0, cut); }
        char arg[] = "COMport=7";
        char* args[] = {arg, nullptr};
        EXPECT_EQ(conf_init(args), FL_ERROR_BADDB) << cut;
        EXPECT_STREQ(conf_get(CONF_SERIAL), "");
        EXPECT_STREQ(conf_get(CONF_COMPORT), "");
        // Returns 1 and makes no identity over a store that may still hold one.
        EXPECT_EQ(conf_ensure_ids(), 1);
        EXPECT_STREQ(conf_get(CONF_SERIAL2), "");
    }
    // Once the hive's `.bak` file is renamed back, init succeeds and the original serial returns.
    std::filesystem::rename(hive + ".bak", hive);
    conf_release();
    EXPECT_EQ(conf_init(nullptr), 0);
    EXPECT_EQ(conf_get(CONF_SERIAL), serial);
}

// Identities, passwords, keys and the domain token never reach the log, at
// any level and on any path (load, set, get, copy, commit).
TEST_F(Conf, SecretsNeverReachTheLog) {
    seed("Serial", PLAT_REG_SZ, utf16z("7310:SerialSecret"));
    seed("Serial2", PLAT_REG_SZ, utf16z("Serial2Secret"));
    // At level 9 every load, set, get, copy and commit path may log, so every item is read through
    // both getters below.
    log_debug_level = 9;
    char domain[] = "Domain=DomainTokenSecret", pass[] = "ProxyPass=PasswordSecret";
    char* args[] = {domain, pass, nullptr};
    conf_init(args);
    conf_set(CONF_SERIAL2, "NewSerial2Secret");
    conf_commit();
    std::vector<char> copy(4096);
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        conf_get(i);
        // Integer, address and raw items and items of size 0 are left out of the text copy.
        if (!(conf_table[i].flags & (CONF_INT | CONF_IPV4 | CONF_RAW)) && conf_table[i].size) conf_get_copy(i, copy.data());
    }
    EXPECT_STREQ(conf_log_text(CONF_DOMAIN), "****");
    EXPECT_STREQ(conf_log_text(CONF_SERVER), "");
    bool masked = false;
    for (auto& l : ramlog_lines()) {
        EXPECT_EQ(l.text.find("Secret"), std::string::npos) << l.text;
        masked = masked || l.text.find("****") != std::string::npos;
    }
    // At least one masked line shows the secrets were logged in masked form rather than silently
    // skipped.
    EXPECT_TRUE(masked);
    EXPECT_EQ(stored("Serial2"), utf16z("NewSerial2Secret"));
}

TEST_F(Conf, SerialFileHoldsTheIdentities) {
    std::string path = dir / "serial.txt";
    FILE* f = fopen(path.c_str(), "w");
    // The leading blank line is skipped: the first text line becomes the serial and the second the
    // secondary id.
    fputs("\r\n7310:fromfile\r\nsecond\n", f);
    fclose(f);
    rec.store.serial_file = path.c_str();
    rec.store.serial_file_state = 1;
    conf_init(nullptr);
    EXPECT_STREQ(conf_get(CONF_SERIAL), "7310:fromfile");
    EXPECT_STREQ(conf_get(CONF_SERIAL2), "second");
    conf_set(CONF_SERIAL2, "changed");
    conf_commit();
    f = fopen(path.c_str(), "r");
    char text[128] = {};
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    // A commit rewrites the file with bare LF line ends and writes nothing to the registry.
    EXPECT_STREQ(text, "7310:fromfile\nchanged\n");
    EXPECT_EQ(stored("Serial2"), "<missing>");
    // State -1 makes the file unusable: a missing serial makes `conf_ensure_ids` fail, while a
    // missing secondary id is only logged and the start goes on.
    rec.store.serial_file_state = -1;
    conf_set(CONF_SERIAL, "");
    EXPECT_EQ(conf_ensure_ids(), 1);
    // A secondary id that cannot be kept is logged, and the start goes on.
    conf_set(CONF_SERIAL, "7310:fromfile");
    conf_set(CONF_SERIAL2, "");
    EXPECT_EQ(conf_ensure_ids(), 0);
    EXPECT_STREQ(conf_get(CONF_SERIAL2), "");
    EXPECT_EQ(ramlog_lines().back().text, "Cannot save secondary id to persistent storage.");
}

TEST_F(Conf, PrintShowsStoredItems) {
    conf_init(nullptr);
    fd_capture out(1);
    conf_print(1);
    // With 1 every saved item is listed, empty ones included; with 0 empty ones are left out;
    // lines end in CRLF.
    EXPECT_EQ(out.finish(), "Serial=\r\nSerial2=\r\nCOMport=\r\nLanguage=\r\nDisableAuth=0\r\n");
    conf_set(CONF_COMPORT, "7");
    fd_capture out2(1);
    conf_print(0);
    EXPECT_EQ(out2.finish(), "COMport=7\r\nDisableAuth=0\r\n");
    conf_set(CONF_SERIAL2, "7310:secret");
    fd_capture out3(1);
    conf_print(0);
    // A set secondary id is printed masked.
    EXPECT_EQ(out3.finish(), "Serial2=****\r\nCOMport=7\r\nDisableAuth=0\r\n");
}

}  // namespace

namespace {

// A `CoreEnv` fixture with no helpers of its own.
class ConfJson : public CoreEnv {};

TEST_F(ConfJson, ExportAndImport) {
    conf_init(nullptr);
    conf_set(CONF_COMPORT, "a\"b");
    conf_set(CONF_LANGUAGE, "d\xE9&#8364;");
    conf_set(CONF_SERIAL, "secret");
    char* text = conf_export_json();
    ASSERT_NE(text, nullptr);
    // The export holds only saved items and leaves out the serial; Latin-1 é and the reference for
    // 8364 come out as UTF-8.
    EXPECT_STREQ(text, "{\"COMport\":\"a\\\"b\",\"Language\":\"d\xC3\xA9\xE2\x82\xAC\",\"DisableAuth\":\"0\"}");
    conf_set(CONF_COMPORT, nullptr);
    conf_set(CONF_LANGUAGE, nullptr);
    // Returns 2 for this three-member object.
    EXPECT_EQ(conf_import_json(text), 2);
    free(text);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "a\"b");
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "d\xE9&#8364;");
    // Names match without case, a number is taken as text, and a surrogate pair becomes the
    // reference for 128512 (0x1F600); the serial is not changed, and null values and unknown names
    // do not fail the import.
    EXPECT_EQ(conf_import_json(" { \"comport\" : 12 , \"Language\":\"\\u00e9\\ud83d\\ude00\", \"Serial\":\"x\","
                               "\"DisableAuth\":null,\"nosuch\":true } "),
              2);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "12");
    EXPECT_STREQ(conf_get(CONF_LANGUAGE), "\xE9&#128512;");
    EXPECT_STREQ(conf_get(CONF_SERIAL), "secret");
}

TEST_F(ConfJson, MalformedObjectsImportNothing) {
    conf_init(nullptr);
    const char* bad[] = {"", "[]", "{", "{\"COMport\":\"1\"", "{\"COMport\":\"1\",}", "{\"COMport\" \"1\"}",
                         "{\"COMport\":\"1\"} x", "{\"COMport\":\"\\q\"}", "{\"COMport\":\"\\u00\"}",
                         "{\"COMport\":\"\x01\"}", "{\"COMport\":\"1\",\"Language\":{}}", "{\"COMport\":\"\\u0000\"}",
                         // texts that end inside a name or an escape: read up to their end, no further
                         "{\"COMport\"", "{\"COMport\\", "{\"COMport\":\"1\\"};
    // Any flaw makes the whole object import nothing: -1 is returned, no item changes, and one
    // line is logged.
    for (const char* text : bad) {
        EXPECT_EQ(conf_import_json(text), -1) << text;
        EXPECT_STREQ(conf_get(CONF_COMPORT), "") << text;
    }
    EXPECT_EQ(ramlog_lines().back().text, "Invalid JSON configuration format; no data was imported");
    // An empty object is valid and imports 0 items.
    EXPECT_EQ(conf_import_json("{}"), 0);
}

}  // namespace
