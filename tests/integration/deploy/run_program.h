// Runs a program with its standard output and error apart, as a given user,
// in a given folder, with a given environment, and waits for it.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct program_result {
    int rc = -1;  // exit code, 128 + signal, -1 when it had to be killed
    std::string out, err;
};

struct program_run {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // the whole environment
    std::string cwd = "/";
    long uid = -1, gid = -1;       // -1: as the test runs
    std::vector<gid_t> groups;     // supplementary groups with uid
    int timeout_ms = 20000;
    // In a network namespace of its own (only lo): a tray started here meets
    // no tray of another test running at the same time.
    bool own_network = false;
};

// The calling process into a network namespace of its own; a user who is not
// root gets one inside a user namespace that maps the user to itself.
inline bool own_network_namespace() {
    if (geteuid() == 0) return unshare(CLONE_NEWNET) == 0;
    std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
    };
    return put("/proc/self/uid_map", uid + " " + uid + " 1") && put("/proc/self/setgroups", "deny") &&
           put("/proc/self/gid_map", gid + " " + gid + " 1");
}

inline std::string read_all(int fd) {
    std::string s;
    char b[4096];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<size_t>(n));
    return s;
}

// Starts the program; its pid, with the two pipes' read ends in *out_fd and
// *err_fd (may be null: then the output goes to /dev/null).
inline pid_t start_program(const program_run& r, int* out_fd = nullptr, int* err_fd = nullptr) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out_fd ? o[1] : null, 1);
        dup2(err_fd ? e[1] : null, 2);
        if (chdir(r.cwd.c_str()) != 0) _exit(126);
        if (r.own_network && !own_network_namespace()) _exit(126);
        if (r.uid >= 0) {
            if (setgroups(r.groups.size(), r.groups.data()) != 0 || setgid(static_cast<gid_t>(r.gid)) != 0 ||
                setuid(static_cast<uid_t>(r.uid)) != 0)
                _exit(126);
        }
        std::vector<char*> argv, envp;
        for (auto& a : r.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& a : r.env) envp.push_back(const_cast<char*>(a.c_str()));
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    if (out_fd) *out_fd = o[0];
    else close(o[0]);
    if (err_fd) *err_fd = e[0];
    else close(e[0]);
    return pid;
}

inline int wait_program(pid_t pid, int timeout_ms) {
    int st = 0;
    for (int i = 0; i < timeout_ms / 10; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

inline program_result run_program(const program_run& r) {
    program_result res;
    int o = -1, e = -1;
    pid_t pid = start_program(r, &o, &e);
    if (pid < 0) return res;
    // Output is small here: read it all, then reap.
    std::thread t([&] { res.err = read_all(e); });
    res.out = read_all(o);
    t.join();
    close(o);
    close(e);
    res.rc = wait_program(pid, r.timeout_ms);
    return res;
}

// One of this folder's check scripts, run with the build and source folders
// and the test's PATH, HOME and NODE_PATH: it prints "ok: ..." or
// "FAIL: ..." per check and exits 77 when it cannot run here.
inline program_result run_check_script(const char* script, int timeout_ms) {
    program_run r;
    r.argv = {"/bin/bash", std::string(FL_SOURCE_DIR) + "/tests/integration/deploy/" + script, FL_BINARY_DIR,
              FL_SOURCE_DIR};
    for (const char* name : {"PATH", "HOME", "NODE_PATH"})
        if (const char* v = getenv(name)) r.env.push_back(std::string(name) + "=" + v);
    r.env.push_back("LC_ALL=C");
    r.timeout_ms = timeout_ms;
    return run_program(r);
}
