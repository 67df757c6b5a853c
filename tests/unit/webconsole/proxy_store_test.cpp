// The web-proxy setups store: the stored lines as read back, and the 'P'
// requests run one after another against one store, each row with its answer
// and the files it leaves.
#include "webconsole/proxy_store.h"

#include "core/port.h"
#include "tests/support/temp_dir.h"
#include "webconsole/approval.h"
#include "webconsole/wss_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Points the config directory at a fresh temporary directory for each test, so proxies.ks and
// proxy.ks are read and written there; TearDown resets it by passing a null path.
class Store : public ::testing::Test {
  protected:
    temp_dir dir;
    void SetUp() override { path_set_config_dir(dir.path.c_str(), ".", 0); }
    void TearDown() override { path_set_config_dir(nullptr, ".", 0); }
    std::string file(const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        if (!in) return "<none>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Writes the text as the whole file, replacing any earlier content.
    void put(const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
    // The store with every setup's password as typed; each must be stored
    // scrambled, never as typed.
    std::string typed() {
        std::string text = file("proxies.ks"), out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Only lines starting with 'P' have their last field treated as a stored password; 'A'
            // and 'D' lines pass through as written.
            size_t tab = line[0] == 'P' ? line.rfind('\t') : std::string::npos;
            // A tab at the very end means an empty password, which is left as it is rather than
            // unscrambled.
            if (tab != std::string::npos && tab + 1 < line.size()) {
                char plain[256];
                std::string stored = line.substr(tab + 1);
                // Unscrambling must succeed (a non-negative result), and the stored field must
                // differ from the typed text, so the file never holds a password in the clear.
                EXPECT_GE(stored_password_unscramble(plain, sizeof plain, stored.c_str()), 0) << line;
                EXPECT_NE(stored, plain) << line;
                line = line.substr(0, tab + 1) + plain;
            }
            out += line + "\n";
        }
        return text == "<none>" ? text : out;
    }
};

// Flattens each record to "type[*]f0|f1|f2|f3;", the star marking a record whose flag is set, so a
// whole list compares as one string.
std::string rows(const proxies_list& list) {
    std::string out;
    for (const proxies_record& r : list)
        out += std::string(1, r.type) + (r.flag ? "*" : "") + r.field[0] + "|" + r.field[1] + "|" + r.field[2] + "|" +
               r.field[3] + ";";
    return out;
}

TEST_F(Store, LinesAsRead) {
    // This line is longer than PROXIES_LINE_MAX; the expected Pbig record keeps PROXIES_LINE_MAX -
    // 5 x's, and the remainder never turns into a record of its own.
    std::string longline = "Pbig\t" + std::string(3000, 'x') + "\n";
    // The file mixes a CRLF line, a P line with an empty name, a 'D' line, a P line with only two
    // fields and an 'A' line; the empty-named line appears in no result.
    put("proxies.ks", "Pzed\tz:1\tu\tp\r\n" + longline + "P\tnoname\t\t\n" + "Dsrv\tv1\t\t\n" +
                          "Palpha\ta:2\n" + "Aabc\tsrv\tanna\t00001a2b\n");
    // The rest of a long line never becomes a record; CR ends a field.
    EXPECT_EQ(rows(proxies_read('P', "", false, false)),
              "Palpha|a:2||;Pbig|" + std::string(PROXIES_LINE_MAX - 5, 'x') + "||;Pzed|z:1|u|p;");
    // With the last argument true every record type is returned; the record named "zed" comes
    // first, flagged, and the rest follow ordered by name: abc, alpha, big, srv.
    EXPECT_EQ(rows(proxies_read('P', "zed", false, true)),
              "P*zed|z:1|u|p;Aabc|srv|anna|00001a2b;Palpha|a:2||;Pbig|" + std::string(PROXIES_LINE_MAX - 5, 'x') +
                  "||;Dsrv|v1||;");
    // Here only the named 'D' record comes back, flagged; a name with no record gives an empty
    // list.
    EXPECT_EQ(rows(proxies_read('D', "srv", true, false)), "D*srv|v1||;");
    EXPECT_EQ(rows(proxies_read('D', "none", true, false)), "");
}

TEST_F(Store, WriterRefusesFieldsThatWouldSplitARecord) {
    // A newline, a CR or a tab inside a field would split or shift a record in the line-and-tab
    // file, so each must make the write fail.
    for (const char* bad : {"a\nPx", "a\rb", "a\tb"}) {
        proxies_list list = {{'P', false, {"ok", "h:1", "u", "p"}}, {'P', false, {"n", "h:2", bad, ""}}};
        EXPECT_EQ(proxies_write(list), -1);
        // A refused write leaves no file at all, not a partly written one.
        EXPECT_EQ(file("proxies.ks"), "<none>");
    }
    // The record whose type is 0 is left out of the file, as the expected store shows.
    ASSERT_EQ(proxies_write({{'P', false, {"ok", "h:1", "u", "p"}}, {0, false, {"gone", "", "", ""}}}), 0);
    EXPECT_EQ(typed(), "Pok\th:1\tu\tp\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "proxies.ks").c_str(), &st), 0);
    // The store is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Count of questions asked and the answer ask gives; the Requests loop resets both before each
// case.
int g_asked;
int g_answer;
// Question callback handed to the store; it checks for five arguments with the server name "srv"
// second.
int ask(const char* const* args, int count) {
    g_asked++;
    EXPECT_EQ(count, 5);
    EXPECT_STREQ(args[1], "srv");
    return g_answer;
}

// The cases run in order against one store, each starting from the files the previous case left,
// so inserting or moving a row changes every later expectation.
TEST_F(Store, Requests) {
    char key[41];
    // Derives the account key from "srv" and 0x1a2b, so the 'A' line is the one the store expects
    // for this server and account.
    account_key(key, "srv", 0x1a2b);
    put("proxies.ks", std::string("A") + key + "\tsrv\tanna\t00001a2b\n");
    const std::string a = std::string("A") + key + "\tsrv\tanna\t00001a2b\n";
    const std::string office = "Poffice\t127.0.0.1:3128\tbob\tS1\n", home = "Phome\t10.0.0.1:8080\tu2\tS2\n";
    // Sending this mask instead of a password keeps the password stored for the same address; the
    // 'b' listing shows stored passwords as ten asterisks.
    const char* M = PROXY_PASSWORD_MASK;
    // Expected 'n' answer: one tab-separated entry for the single approved account.
    const std::string accounts = std::string("Pn;\t") + key + "\tsrv\tanna\t00001a2b";
    struct {
        char letter;
        std::string arg;
        uint8_t access;
        int answer_yes;  // -1: no question expected
        const char* answer;  // nullptr: none sent
        std::string store;
        const char* current;
    } cases[] = {
        {'a', "", WSS_ACCESS_APPROVED, -1, "Pa;", a, "<none>"},
        {'d', "office\t127.0.0.1:3128\tbob\tS1", WSS_ACCESS_UNDECIDED, 1, nullptr, office + a, "office"},
        {'d', "home\t10.0.0.1:8080\t\t", WSS_ACCESS_UNDECIDED, 0, nullptr, office + a, "office"},
        {'m', "home\t10.0.0.1:8080\tu2\tS2", WSS_ACCESS_VALIDATED, -1, nullptr, home + a + office, "office"},
        {'b', "", WSS_ACCESS_UNDECIDED, -1, "Pb;", home + a + office, "office"},
        {'a', "", WSS_ACCESS_APPROVED, -1, "Pa;office\toffice\t127.0.0.1:3128\t\t\thome\t10.0.0.1:8080\t\t",
         home + a + office, "office"},
        {'b', "", WSS_ACCESS_APPROVED, -1,
         "Pb;office\toffice\t127.0.0.1:3128\tbob\t**********\thome\t10.0.0.1:8080\tu2\t**********", home + a + office,
         "office"},
        // The mask keeps the stored password of the same address.
        {'d', std::string("office\t127.0.0.1:3128\tbob2\t") + M, WSS_ACCESS_VALIDATED, -1, nullptr,
         "Poffice\t127.0.0.1:3128\tbob2\tS1\n" + a + home, "office"},
        // A line end in any field refuses the whole request.
        {'d', "x\t1.2.3.4:1\tu\nPforged\t6.6.6.6:1\t\t", WSS_ACCESS_VALIDATED, -1, nullptr,
         "Poffice\t127.0.0.1:3128\tbob2\tS1\n" + a + home, "office"},
        {'c', "home\rx", WSS_ACCESS_VALIDATED, -1, nullptr, "Poffice\t127.0.0.1:3128\tbob2\tS1\n" + a + home,
         "office"},
        {'f', "srv\tv1\t\t", WSS_ACCESS_VALIDATED, -1, nullptr,
         "Dsrv\tv1\t\t\n" + a + home + "Poffice\t127.0.0.1:3128\tbob2\tS1\n", "office"},
        {'l', "srv", WSS_ACCESS_APPROVED, -1, "Pl;srv\tsrv\tv1\t\t",
         "Dsrv\tv1\t\t\n" + a + home + "Poffice\t127.0.0.1:3128\tbob2\tS1\n", "office"},
        {'i', "", WSS_ACCESS_APPROVED, -1, "Pi;", "Dsrv\tv1\t\t\n" + a + home + "Poffice\t127.0.0.1:3128\tbob2\tS1\n",
         "office"},
        {'j', "home", WSS_ACCESS_APPROVED, -1, nullptr, a + "Poffice\t127.0.0.1:3128\tbob2\tS1\nDsrv\tv1\t\t\n",
         "office"},
        {'n', "", WSS_ACCESS_APPROVED, -1, accounts.c_str(),
         a + "Poffice\t127.0.0.1:3128\tbob2\tS1\nDsrv\tv1\t\t\n", "office"},
        // Replacing the setups keeps the values and the approved accounts.
        {'e', std::string("x\t1.1.1.1:1\t\t\ty\t127.0.0.1:3128\tz\t") + M, WSS_ACCESS_APPROVED, -1, nullptr,
         "Px\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\n", "office"},
        {'c', "", WSS_ACCESS_APPROVED, -1, nullptr, "Px\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\n",
         "<none>"},
        // A masked password never follows a setup to a new address, by
        // either way of storing it; a new password is stored scrambled.
        {'e', std::string("x\t1.1.1.1:1\t\t\ty\t6.6.6.6:3128\tz\t") + M, WSS_ACCESS_APPROVED, -1, nullptr,
         "Px\t1.1.1.1:1\t\t\nPy\t6.6.6.6:3128\tz\t\n" + a + "Dsrv\tv1\t\t\n", "<none>"},
        {'e', "x\t1.1.1.1:1\t\t\ty\t127.0.0.1:3128\tz\tS1", WSS_ACCESS_APPROVED, -1, nullptr,
         "Px\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\n", "<none>"},
        {'m', std::string("y\t6.6.6.6:3128\tz\t") + M, WSS_ACCESS_VALIDATED, -1, nullptr,
         "Py\t6.6.6.6:3128\tz\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\nPx\t1.1.1.1:1\t\t\n", "<none>"},
        {'j', "y", WSS_ACCESS_APPROVED, -1, nullptr, a + "Dsrv\tv1\t\t\nPx\t1.1.1.1:1\t\t\n", "<none>"},
        {'e', "x\t1.1.1.1:1\t\t\ty\t127.0.0.1:3128\tz\tS1", WSS_ACCESS_APPROVED, -1, nullptr,
         "Px\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\n", "<none>"},
        {'q', "", WSS_ACCESS_VALIDATED, -1, nullptr,
         "Px\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n" + a + "Dsrv\tv1\t\t\n", "<none>"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        // Reset for each case so that a question from an earlier case is never counted.
        g_asked = 0;
        g_answer = c.answer_yes;
        // ask is called only when the store needs a yes/no decision, as for 'd' at undecided
        // access.
        proxy_request rq{c.letter, c.arg.c_str(), c.access, "", "srv", ask};
        proxy_outcome out = proxy_store_request(rq);
        std::string what = std::to_string(i) + ": P" + c.letter + ";" + c.arg;
        // A question is expected only when answer_yes is 0 or 1; a yes (1) saves office and makes
        // it current, a no (0) leaves the store and proxy.ks unchanged.
        EXPECT_EQ(g_asked, c.answer_yes < 0 ? 0 : 1) << what;
        // PROXY_DONE_ANSWER must be set exactly when the case expects an answer text.
        EXPECT_EQ(bool(out.done & PROXY_DONE_ANSWER), c.answer != nullptr) << what;
        if (c.answer) {
            EXPECT_EQ(out.answer, c.answer) << what;
        }
        // The store is compared after unscrambling, which is why the cases list passwords as
        // typed.
        EXPECT_EQ(typed(), c.store) << what;
        EXPECT_EQ(file("proxy.ks"), c.current) << what;
    }
    // 'o' with the account key removes that account's 'A' line and reports PROXY_DONE_REVOKE,
    // handing the key back to the caller.
    proxy_outcome out = proxy_store_request({'o', key, WSS_ACCESS_APPROVED, "", "srv", ask});
    EXPECT_EQ(out.done, unsigned(PROXY_DONE_REVOKE));
    EXPECT_EQ(out.key, key);
    // Only the 'A' line has gone; the setups and the server value stay.
    EXPECT_EQ(typed(), "Dsrv\tv1\t\t\nPx\t1.1.1.1:1\t\t\nPy\t127.0.0.1:3128\tz\tS1\n");
}

TEST_F(Store, ScrambledPasswordsRoundTripAndRefuseDamage) {
    char out[64];
    for (const std::string& plain : std::vector<std::string>{"", "S1", "p\xc3\xa4ss w;rd\t*", std::string(40, 'x')}) {
        for (uint8_t key : {0, 7, 255}) {
            // For every plain text and each key 0, 7 and 255, everything after the first four
            // characters of the stored form uses only the sixteen letters a to p.
            std::string stored = stored_password_scramble(plain, key);
            EXPECT_EQ(stored.find_first_not_of("abcdefghijklmnop", 4), std::string::npos) << stored;
            ASSERT_EQ(stored_password_unscramble(out, sizeof out, stored.c_str()), int(plain.size())) << plain;
            EXPECT_EQ(std::string(out), plain);
            std::string damaged = stored;
            // Changing the last character must make unscrambling fail, so a damaged field is
            // refused instead of decoded into a wrong password.
            damaged[damaged.size() - 1] = damaged.back() == 'a' ? 'b' : 'a';
            EXPECT_LT(stored_password_unscramble(out, sizeof out, damaged.c_str()), 0) << damaged;
        }
    }
    // A plain password, texts that are not a whole scrambled form and the listing mask all give a
    // negative result.
    for (const char* bad : {"S1", "FLS1", "FLS1abc", "FLS1zzzzzzzzzz", "**********"})
        EXPECT_LT(stored_password_unscramble(out, sizeof out, bad), 0) << bad;
    // A 3-byte output buffer cannot hold the four characters of "long", so unscrambling fails
    // rather than truncating.
    EXPECT_LT(stored_password_unscramble(out, 3, stored_password_scramble("long", 1).c_str()), 0);
}

// The connection layer's credentials: each proxy gets its own setup's.
TEST_F(Store, EachProxyGetsItsOwnSetup) {
    // Three setups store scrambled passwords; dora's field S1 is no scrambled form, so her lookup
    // below yields an empty password.
    put("proxies.ks", "Pa\t127.0.0.1:3128\tanna\t" + stored_password_scramble("pw-a", 3) + "\nPb\t127.0.0.1:3129\tbob\t" +
                          stored_password_scramble("pw-b", 9) + "\nPc\tproxy.lan\tcarl\t" +
                          stored_password_scramble("pw-c", 1) + "\nPd\t10.0.0.9:8080\tdora\tS1\n");
    struct {
        const char* host;
        int port;
        int found;
        const char* account;
    } cases[] = {{"127.0.0.1", 3128, 1, "anna/pw-a"}, {"127.0.0.1", 3129, 1, "bob/pw-b"},
                 {"proxy.lan", 8080, 1, "carl/pw-c"},  {"proxy.lan", 0, 1, "carl/pw-c"},
                 {"127.0.0.1", 8080, 0, ""},          {"10.0.0.9", 8080, 1, "dora/"}};
    for (const auto& c : cases) {
        char user[64] = "", pass[64] = "";
        EXPECT_EQ(proxy_setup_get(c.host, c.port, user, sizeof user, pass, sizeof pass), c.found) << c.host;
        if (c.found) {
            EXPECT_EQ(std::string(user) + "/" + pass, c.account) << c.host << ":" << c.port;
        }
    }
}

// A save that cannot be written is answered and logged, never lost silently.
TEST_F(Store, FailedSaveIsAnswered) {
    // Points the config directory at a path that does not exist, so the save in the 'd' request
    // cannot be written.
    path_set_config_dir((dir.path + "/missing").c_str(), ".", 0);
    proxy_outcome out = proxy_store_request({'d', "office\t127.0.0.1:3128\tbob\tS1", WSS_ACCESS_VALIDATED, "", "srv", ask});
    EXPECT_EQ(out.done, unsigned(PROXY_DONE_ANSWER | PROXY_DONE_FAILED));
    // The answer starts with this fixed 32-character prefix, followed by the reason.
    EXPECT_EQ(out.answer.compare(0, 32, "A108;Web-proxy setup not saved: "), 0) << out.answer;
}

// A listing carries every record, however many (the message goes out in
// frames of 65,535 bytes when it is longer).
TEST_F(Store, ListingCarriesEveryRecord) {
    // Sixty setups and forty accounts with long fields make each listing far longer than a small
    // answer.
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "Psetup-" + std::to_string(100 + i) + "\t" + std::string(40, 'h') + ":3128\tbob\t\n";
    for (int i = 0; i < 40; i++)
        text += "A" + std::string(40, char('a' + i % 26)) + std::to_string(i) + "\tks.example\taccount" +
                std::to_string(i) + "@example.com\t000001" + std::to_string(10 + i) + "\n";
    put("proxies.ks", text);
    const struct {
        char letter;
        size_t rows;
        const char* last;
    } cases[] = {{'a', 60, "\tsetup-159\t"}, {'b', 60, "\tsetup-159\t"}, {'n', 40, "\taccount39@example.com\t"}};
    for (const auto& c : cases) {
        proxy_outcome out = proxy_store_request({c.letter, "", WSS_ACCESS_APPROVED, "", "srv", ask});
        // Each listed record brings exactly four tabs, so the tab count proves that every row
        // arrived.
        EXPECT_EQ(std::count(out.answer.begin(), out.answer.end(), '\t'), long(4 * c.rows)) << c.letter;
        // The last record must be there, so nothing was cut off at the end.
        EXPECT_NE(out.answer.find(c.last), std::string::npos) << c.letter;
    }
}

TEST_F(Store, CurrentSetupForTheConnectRequest) {
    proxy_current cur;
    // With no store, proxy_setup_current returns 0; it returns 1 once the server has a 'D' value,
    // and 2 once proxy.ks also names a setup.
    EXPECT_EQ(proxy_setup_current(&cur, "srv"), 0);
    put("proxies.ks", "Poffice\t127.0.0.1:3128\tbob\tS1\nDsrv\t" + std::string(40, 'v') + "\t\t\n");
    EXPECT_EQ(proxy_setup_current(&cur, "srv"), 1);
    // The 40-character value comes back cut to PROXY_VALUE_MAX characters.
    EXPECT_EQ(cur.value, std::string(PROXY_VALUE_MAX, 'v'));
    // The trailing CR is not taken as part of the name, so "office" is found.
    put("proxy.ks", "office\r\n");
    EXPECT_EQ(proxy_setup_current(&cur, "srv"), 2);
    // The current setup's password comes back exactly as stored, here S1.
    EXPECT_EQ(cur.address + "|" + cur.user + "|" + cur.password, "127.0.0.1:3128|bob|S1");
}

}  // namespace
