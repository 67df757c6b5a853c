/*
 * Tests the file helpers on real files inside a fresh folder under /tmp: whole-file writes and
 * reads, byte writes with caller-given flags, compare, copy, read-and-remove, unique private
 * files, and file_write_all on a pipe. Two tests fork a child. In the first, the file size limit
 * and the ignored SIGXFSZ stay in the child. In the second, the child drains a non-blocking pipe
 * while the parent writes. Each child reports through its exit code, which the parent checks via
 * waitpid.
 */
#include "core/file_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A folder of the test's own, removed with what it holds.
struct scratch {
    std::string dir;
    // mkdtemp fills in the template. On failure dir stays empty, which callers assert against and
    // the destructor skips.
    scratch() {
        char t[] = "/tmp/fl_files_XXXXXX";
        dir = mkdtemp(t) ? t : "";
    }
    ~scratch() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (!dir.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string at(const char* name) const { return dir + "/" + name; }
};

std::string slurp(const std::string& path) {
    size_t n = 0;
    char* p = file_read(path.c_str(), &n, false);
    std::string s = p ? std::string(p, n) : "<none>";
    free(p);
    return s;
}

}  // namespace

TEST(FileHelpers, WriteReadCompareCopy) {
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    std::string a = s.at("a"), b = s.at("b"), c = s.at("c");
    EXPECT_EQ(file_write_text(a.c_str(), "line 1\nline 2\n"), 0);
    // Two lines of six characters plus a newline each: 14 bytes.
    EXPECT_EQ(file_size(a.c_str()), 14);
    EXPECT_EQ(slurp(a), "line 1\nline 2\n");
    char* text = file_read_text(a.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "line 1\nline 2\n");
    free(text);

    // Bytes with a zero among them, at the flags given: truncate, then append.
    const char bytes[] = {'x', 0, 'y'};
    EXPECT_EQ(file_write_bytes(b.c_str(), bytes, 3, O_WRONLY | O_CREAT | O_TRUNC), 0);
    EXPECT_EQ(file_write_bytes(b.c_str(), "z", 1, O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(slurp(b), std::string("x\0yz", 4));
    // O_EXCL on a file that exists fails, and the helper reports -1.
    EXPECT_EQ(file_write_bytes(b.c_str(), "z", 1, O_WRONLY | O_CREAT | O_EXCL), -1);
    struct stat st {};
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    // The file created by the first write of b has permissions 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Compare: equal, different content, different length, missing.
    EXPECT_EQ(file_copy(a.c_str(), c.c_str()), 0);
    EXPECT_EQ(file_compare(a.c_str(), c.c_str()), 0);
    // 1 means the contents differ, 0 equal, and -1 that one file is missing.
    EXPECT_EQ(file_compare(a.c_str(), b.c_str()), 1);
    EXPECT_EQ(file_write_text(c.c_str(), "line 1\nline 2\nmore"), 0);
    EXPECT_EQ(file_compare(a.c_str(), c.c_str()), 1);
    EXPECT_EQ(file_compare(a.c_str(), s.at("none").c_str()), -1);
    EXPECT_EQ(file_copy(s.at("none").c_str(), c.c_str()), -1);

    // A copy larger than one block arrives whole.
    std::string big(200000, 'q');
    // Every seventh byte is varied, so a copy that repeats or shifts a block would not compare
    // equal.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    EXPECT_EQ(file_write_text(a.c_str(), big.c_str()), 0);
    EXPECT_EQ(file_copy(a.c_str(), c.c_str()), 0);
    EXPECT_EQ(slurp(c), big);

    // Reading once: the file is gone after it was opened.
    size_t n = 0;
    // true removes the file once it is open, so file_size reports -1 afterwards.
    char* once = file_read(c.c_str(), &n, true);
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(n, big.size());
    free(once);
    EXPECT_EQ(file_size(c.c_str()), -1);

    EXPECT_EQ(file_create_empty(c.c_str()), 0);
    EXPECT_EQ(file_size(c.c_str()), 0);
    EXPECT_EQ(slurp(c), "");
}

TEST(FileHelpers, FailedWriteLeavesNoFile) {
    scratch s;
    EXPECT_EQ(file_write_text(s.at("missing/x").c_str(), "x"), -1);
    EXPECT_EQ(file_printf(s.at("missing/x").c_str(), "x"), -1);
    // A file size limit makes the write fail half-way (EFBIG): the part
    // written must not stay behind. Done in a child, which owns the limit.
    std::string path = s.at("limited");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // A 10-byte limit makes the 100000-byte write fail. SIGXFSZ is ignored so the write
        // returns an error instead of killing the child.
        rlimit lim{10, 10};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string text(100000, 't');
        int rc = file_write_text(path.c_str(), text.c_str());
        // Exit 0 only if the write reported -1 and no file remains.
        _exit(rc == -1 && access(path.c_str(), F_OK) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileHelpers, UniqueFilesAreNewAndPrivate) {
    scratch s;
    std::string base = s.at("cap");
    char p1[256], p2[256];
    int fd1 = file_make_unique(base.c_str(), p1, sizeof p1);
    int fd2 = file_make_unique(base.c_str(), p2, sizeof p2);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_STRNE(p1, p2);
    EXPECT_EQ(std::string(p1).substr(0, base.size() + 1), base + ".");
    // The name is the base, a dot and six more characters: the base length plus 7.
    EXPECT_EQ(strlen(p1), base.size() + 7);
    struct stat st {};
    ASSERT_EQ(fstat(fd1, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fd1, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(file_write_all(fd1, "abc", 3), 3);
    close(fd1);
    close(fd2);
    EXPECT_EQ(slurp(p1), "abc");

    FILE* f = file_open_unique(base.c_str(), p2, sizeof p2);
    ASSERT_NE(f, nullptr);
    fputs("stream", f);
    fclose(f);
    EXPECT_EQ(slurp(p2), "stream");

    // Without a name the file goes to /tmp; a buffer too small is refused.
    int fd3 = file_make_unique(nullptr, p1, sizeof p1);
    ASSERT_GE(fd3, 0);
    EXPECT_EQ(std::string(p1).substr(0, 9), "/tmp/tmp.");
    close(fd3);
    unlink(p1);
    // 8 bytes cannot hold the base plus 7 characters and the terminator, so the call returns -1.
    EXPECT_EQ(file_make_unique(base.c_str(), p1, 8), -1);
    EXPECT_EQ(file_make_unique(s.at("missing/x").c_str(), p1, sizeof p1), -1);
}

TEST(FileHelpers, WriteAllGoesOnAfterAFullPipe) {
    // A non-blocking pipe fills after 64 KiB; a reader drains it while
    // file_write_all retries the would-block writes.
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    std::string data(1 << 20, 'w');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[1]);
        int fl = fcntl(p[0], F_GETFL);
        // The child makes its read end blocking and closed its write end, so read waits for data
        // and returns 0 only once the parent closes p[1].
        fcntl(p[0], F_SETFL, fl & ~O_NONBLOCK);
        size_t got = 0;
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got += size_t(n);
        // Exit 0 only if exactly 1 MiB arrived.
        _exit(got == (1u << 20) ? 0 : 1);
    }
    close(p[0]);
    // Every byte must be written, and the count returned, despite the would-block returns.
    EXPECT_EQ(file_write_all(p[1], data.data(), data.size()), long(data.size()));
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An invalid descriptor gives -1.
    EXPECT_EQ(file_write_all(-1, "x", 1), -1);
}
