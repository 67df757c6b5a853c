// The service's socket: its name appears only once it can serve, a start
// that cannot finish setting it up leaves no file behind; the journal's
// priority prefix appears only on its stream.
#include "platform/local_socket.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

TEST(LocalSocket, AFailedSetUpLeavesNoSocketFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another user)";
    temp_dir dir;
    chmod(dir.path.c_str(), 0777);
    std::string path = dir / "Fernlock";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
        int fd = -1;
        // A group the user is not in: the socket is made, then refused.
        int e = plat_local_listen(path.c_str(), 0660, 0, &fd);
        _exit(e == EPERM && access(path.c_str(), F_OK) != 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// A client that finds the name connects: a starting service is never seen
// between making its socket and listening on it. A round's socket closes two
// rounds later, and a refusal counts only while it was surely still open.
TEST(LocalSocket, TheNameAppearsOnlyOnceItServes) {
    temp_dir dir;
    constexpr int rounds = 3000;
    auto name = [&](int r) { return dir / ("s" + std::to_string(r)); };
    std::atomic<int> round{0};
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, refused{0};
    std::thread client([&] {
        while (!done) {
            int r = round;
            std::string path = name(r);
            if (access(path.c_str(), F_OK) != 0) continue;
            seen++;
            int fd = -1;
            int e = plat_local_connect(path.c_str(), &fd);
            if (e == 0) close(fd);
            else if (e == ECONNREFUSED && round <= r + 1) refused++;
        }
    });
    std::vector<int> fds(rounds, -1);
    for (int r = 0; r < rounds; r++) {
        round = r;
        if (r >= 2) {
            unlink(name(r - 2).c_str());
            close(fds[r - 2]);
            fds[r - 2] = -1;
        }
        // A failed start ends the rounds; the client thread is joined either way.
        struct stat st {};
        bool made = plat_local_listen(name(r).c_str(), 0600, -1, &fds[r]) == 0 && stat(name(r).c_str(), &st) == 0;
        EXPECT_TRUE(made) << "round " << r;
        if (!made) break;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    done = true;
    client.join();
    EXPECT_EQ(refused, 0) << "of " << seen << " connects";
    // Nothing but the last two sockets' names is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 2);
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

TEST(LocalSocket, JournalPrefixOnlyOnTheJournalStream) {
    struct stat st {};
    ASSERT_EQ(fstat(2, &st), 0);
    std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", own.c_str(), 1);
    EXPECT_STREQ(plat_journal_prefix(PLAT_LOG_WARNING), "<4>");
    EXPECT_STREQ(plat_journal_prefix(PLAT_LOG_ERR), "<3>");
    setenv("JOURNAL_STREAM", "1:2", 1);  // another stream: stderr was redirected
    EXPECT_STREQ(plat_journal_prefix(PLAT_LOG_WARNING), "");
    unsetenv("JOURNAL_STREAM");
    EXPECT_STREQ(plat_journal_prefix(PLAT_LOG_INFO), "");
}
