// The service's socket: a start that cannot finish setting it up leaves no
// file behind; the journal's priority prefix appears only on its stream.
#include "platform/local_socket.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
