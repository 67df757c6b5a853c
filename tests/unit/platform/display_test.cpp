// The X server's end as the tray sees it, against Debian's Xvfb: a
// connection made with the protocol's setup, with and without the server
// asking for a cookie; the server's end closes it. And the authority file's
// entries, crafted.
#include "platform/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// One entry of an authority file: big-endian lengths before each field.
std::string entry(uint16_t family, const std::string& address, const std::string& number, const std::string& name,
                  const std::string& data) {
    // The family comes first as two bytes, high byte first: 256 gives 0x01 0x00 and 65535 gives
    // 0xff 0xff.
    std::string e = {char(family >> 8), char(family & 0xff)};
    // Each field gets a two-byte big-endian length and then its bytes, in the order address,
    // display number, name, data; "box" becomes 0x00 0x03 'b' 'o' 'x'.
    for (const std::string* f : {&address, &number, &name, &data}) {
        e += char(f->size() >> 8);
        e += char(f->size() & 0xff);
        e += *f;
    }
    return e;
}

constexpr char COOKIE[] = "MIT-MAGIC-COOKIE-1";

TEST(PlatformDisplay, TheCookieOfThisHostAndDisplayIsFound) {
    // The entry asked for at the end ends with the 16-byte cookie, so its last 17 bytes are the
    // cookie plus the low byte of its length; that is how the two cut rows end in a length and in
    // the data.
    const std::string mine = entry(256, "box", "7", COOKIE, "0123456789abcdef");
    const struct {
        const char* name;
        std::string file;
        const char* want;
    } rows[] = {
        {"this host and display", mine, "0123456789abcdef"},
        {"another host first", entry(256, "other", "7", COOKIE, "x") + mine, "0123456789abcdef"},
        {"another display first", entry(256, "box", "8", COOKIE, "x") + mine, "0123456789abcdef"},
        {"another kind of entry first", entry(256, "box", "7", "XDM-AUTHORIZATION-1", "x") + mine, "0123456789abcdef"},
        {"any host", entry(65535, "", "7", COOKIE, "w"), "w"},
        {"any display", entry(256, "box", "", COOKIE, "a"), "a"},
        {"none of this host", entry(256, "other", "7", COOKIE, "x"), ""},
        {"empty file", "", ""},
        {"cut in a length", mine.substr(0, mine.size() - 17), ""},
        {"cut in the data", mine.substr(0, mine.size() - 1), ""},
        {"a length past the end", std::string("\x01\x00\xff\xff", 4), ""},
    };
    // An empty want means no cookie. Entries that do not match are skipped, family 65535 with an
    // empty address matches any host, an empty number matches any display, and a cut or overlong
    // entry gives nothing.
    for (const auto& r : rows) EXPECT_EQ(plat_display_cookie(r.file, "box", "7"), r.want) << r.name;
}

TEST(PlatformDisplay, OnlyLocalDisplaysAreWatched) {
    // Only ":N" is taken; empty, host-qualified, non-numeric and bare-prefix names each get EINVAL
    // and a reason.
    for (const char* display : {"", "host:0", "10.0.0.1:0.0", "abc", ":x", ":", "unix:"}) {
        int fd = -1;
        std::string why;
        EXPECT_EQ(plat_display_connect(display, &fd, &why), EINVAL) << display;
        EXPECT_NE(why, "") << display;
    }
}

class PlatformDisplayXvfb : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        // A fresh HOME with no .Xauthority and no XAUTHORITY means no cookie is found unless a
        // test writes one and points at it.
        char t[] = "/tmp/fl-display-XXXXXX";
        dir = mkdtemp(t);
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XAUTHORITY");
    }
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    // Xvfb on the first free display (it writes the number), with the
    // given arguments; ":N" or "" when it did not come up.
    std::string start(std::vector<std::string> args) {
        int numbered[2];
        if (pipe(numbered) != 0) return "";
        server = fork();
        if (server == 0) {
            close(numbered[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // -displayfd makes Xvfb pick a free display and write its number and a newline to the
            // pipe; -nolisten tcp keeps it to local connections.
            std::vector<std::string> all = {"/usr/bin/Xvfb", "-displayfd", std::to_string(numbered[1]), "-nolisten", "tcp"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent drops its write end so that read returns 0 if the child exits without
        // writing.
        close(numbered[1]);
        std::string got;
        char b[16];
        pollfd p{numbered[0], POLLIN, 0};
        // Reads until a newline arrives, each wait lasting up to 20 seconds; EOF or an error stops
        // it early.
        while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            ssize_t n = read(numbered[0], b, sizeof b);
            if (n <= 0) break;
            got.append(b, size_t(n));
        }
        close(numbered[0]);
        // For example "5\n" becomes ":5"; no newline means Xvfb never reported a display.
        return got.find('\n') == std::string::npos ? "" : ":" + got.substr(0, got.find('\n'));
    }
    bool gone_within(int fd, int ms) {
        // Checks every 10 ms for ms/10 rounds: 10000 gives 1000 checks, and below 10 ms nothing is
        // checked and false comes back.
        for (int i = 0; i < ms / 10; i++) {
            if (plat_display_gone(fd)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string dir;
    pid_t server = -1;
};

TEST_F(PlatformDisplayXvfb, TheServersEndClosesTheConnection) {
    std::string display = start({});
    ASSERT_NE(display, "");
    int fd = -1;
    std::string why;
    ASSERT_EQ(plat_display_connect(display.c_str(), &fd, &why), 0) << why;
    // Gives any unexpected data time to arrive before checking that the connection is still live.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(plat_display_gone(fd));  // the setup's reply is taken, nothing else comes
    kill(server, SIGTERM);
    // Reaping here and clearing server keeps TearDown from signalling a process that is gone.
    waitpid(server, nullptr, 0);
    server = -1;
    EXPECT_TRUE(gone_within(fd, 10000));
    plat_display_close(fd);
}

// A display manager's server asks for its cookie: found in XAUTHORITY (or
// ~/.Xauthority), refused without it.
TEST_F(PlatformDisplayXvfb, AServerThatAsksForACookieGetsItFromTheAuthorityFile) {
    std::string cookie = "0123456789abcdef";
    std::string file = dir + "/auth";
    // Family 65535 with an empty address and display number matches whichever display Xvfb picks.
    std::ofstream(file, std::ios::binary) << entry(65535, "", "", COOKIE, cookie);
    std::string display = start({"-auth", file});
    ASSERT_NE(display, "");
    int fd = -1;
    std::string why;
    // HOME has no .Xauthority and XAUTHORITY is unset, so no cookie is sent and the server refuses
    // the setup.
    EXPECT_EQ(plat_display_connect(display.c_str(), &fd, &why), EACCES);
    EXPECT_NE(why.find("refused"), std::string::npos) << why;
    setenv("XAUTHORITY", file.c_str(), 1);
    ASSERT_EQ(plat_display_connect(display.c_str(), &fd, &why), 0) << why;
    EXPECT_FALSE(plat_display_gone(fd));
    plat_display_close(fd);
}

}  // namespace
