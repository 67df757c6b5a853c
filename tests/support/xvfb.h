// An X server of the test's own, for tests that put real dialogs on a
// screen: Xvfb takes the first free display and says which, so tests of
// several build trees never share one.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

extern char** environ;

// ":N" from Xvfb's "N\n" on fd, or "" when it ended or said nothing in 20 s.
inline std::string xvfb_read_display(int fd) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char b[16];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return "";
        got.append(b, size_t(n));
    }
    if (got.find('\n') == std::string::npos) return "";
    return ":" + got.substr(0, got.find('\n'));
}

struct xvfb_server {
    pid_t pid = -1;
    std::string display;  // ":N" once started

    // Starts the server (its output to log); false when it did not come up.
    bool start(const std::string& log = "/dev/null") {
        int numbered[2];
        if (pipe(numbered) != 0) return false;
        fcntl(numbered[0], F_SETFD, FD_CLOEXEC);
        std::string fd = std::to_string(numbered[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                              "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(numbered[1]);
        if (e == 0) display = xvfb_read_display(numbered[0]);
        close(numbered[0]);
        if (e != 0) pid = -1;
        return !display.empty();
    }
    ~xvfb_server() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};
