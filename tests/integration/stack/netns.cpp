/*
 * Runs programs under a time limit and builds a test network namespace holding lo and the TAP
 * fltap0, plus a temporary folder that is the working directory of commands started in it.
 * run_argv forks, gathers the child's standard output and error through one pipe, and kills the
 * whole process group at the deadline; the netns members wrap commands in ip netns exec. spawn
 * records background children, stop takes them out of that list, and the destructor stops any left
 * before deleting the namespace and then the folder.
 */
#include "netns.h"
#include "tests/support/read_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
std::atomic<int> counter{0};

std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Polls every 10 ms instead of blocking, so a child that ignores signals cannot hang the caller.
// Returns the exit code, or 128 plus the signal number for a signal death (SIGKILL gives 137), -1
// on timeout and -2 when waitpid fails.
int wait_status(pid_t pid, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

run_result run_argv(const std::vector<std::string>& argv, int timeout_s) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        // Its own process group, so kill(-pid) at the deadline also reaches whatever the command
        // started.
        setpgid(0, 0);
        auto args = c_args(argv);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child and its descendants
    // have closed theirs.
    close(pipefd[1]);
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    bool killed = false;
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // A poll timeout or interruption loops back, and the remaining-time check then decides
        // whether to kill.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    // After a kill only a short wait for reaping; otherwise the full limit plus five seconds,
    // since the pipe can close before the process exits.
    int rc = wait_status(pid, killed ? 5000 : timeout_s * 1000 + 5000);
    return {killed ? -1 : rc, out};
}

bool have_tool(const std::string& name) {
    return run_argv({"sh", "-c", "command -v " + name + " >/dev/null"}, 5).rc == 0;
}

netns::netns() {
    name_ = "fl-stk-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    char tmpl[] = "/tmp/fl-stack-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    if (run_argv({"ip", "netns", "add", name_}).rc != 0) return;
    ok_ = run_argv({"ip", "-n", name_, "link", "set", "lo", "up"}).rc == 0 &&
          run_argv({"ip", "-n", name_, "tuntap", "add", "dev", "fltap0", "mode", "tap"}).rc == 0 &&
          run_argv({"ip", "-n", name_, "link", "set", "fltap0", "up"}).rc == 0;
}

netns::~netns() {
    // stop() takes each out of the list, so the list is never walked while it changes.
    while (!children_.empty()) stop(children_.front(), 2000);
    if (!name_.empty()) run_argv({"ip", "netns", "del", name_});
    if (!dir_.empty()) run_argv({"rm", "-rf", dir_});
}

run_result netns::sh(const std::string& cmd, int timeout_s) {
    return run_argv({"ip", "netns", "exec", name_, "sh", "-c", "cd " + dir_ + " && " + cmd}, timeout_s);
}

pid_t netns::spawn(const std::vector<std::string>& argv, const std::string& out_name) {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    std::string out = dir_ + "/" + out_name;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        auto args = c_args(full);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
}

int netns::stop(pid_t pid, int grace_ms) {
    bool mine = false;
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (*it == pid) {
            children_.erase(it);
            mine = true;
            break;
        }
    }
    if (!mine) return -2;
    kill(pid, SIGTERM);
    int rc = wait_status(pid, grace_ms);
    if (rc == -1) {
        kill(pid, SIGKILL);
        rc = wait_status(pid, 5000);
        // A process that needed SIGKILL reports -1 even when it was reaped, so callers can tell it
        // ignored SIGTERM.
        if (rc >= 0) rc = -1;
    }
    return rc;
}

bool netns::wait_for(const std::string& out_name, const std::string& text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(dir_ + "/" + out_name).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
