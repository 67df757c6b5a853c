// Test peers for the TLS client: openssl s_server as a child process, a
// scripted raw-socket server in a thread, and runs of fl-tlsprobe.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Declared here so posix_spawnp can pass the test's own environment on to the child.
extern char** environ;

namespace tlstest {

// Test certificates live under the build tree: pki("leaf_sha256", "pem") gives FL_BINARY_DIR +
// "/pki/test/leaf_sha256.pem", and the key sits beside it with ext "key".
inline std::string pki(const std::string& name, const std::string& ext) {
    return std::string(FL_BINARY_DIR) + "/pki/test/" + name + "." + ext;
}

// The test certificates count as present when the SHA-256 leaf's PEM is readable; the TLS tests
// skip themselves otherwise.
inline bool have_test_pki() { return access(pki("leaf_sha256", "pem").c_str(), R_OK) == 0; }

// A child process with its standard output and error collected.
class child {
  public:
    // The pipe is O_CLOEXEC, so the child holds its write end only as the dup2'd stdout and
    // stderr, with stdin on /dev/null. If pipe2 fails, the constructor returns with pid_ and fd_
    // at -1 and no reader thread; if the spawn fails, pid_ is -1 but the reader still runs until
    // end of stream.
    explicit child(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end must go, or read never returns 0 after the child
        // exits and the destructor's join would block.
        close(fds[1]);
        fd_ = fds[0];
        // Appends under mu_ until end of stream or an error, so output() may be called from the
        // test thread at any moment.
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(mu_);
                out_.append(buf, size_t(n));
            }
        });
    }
    // stop first reaps the child, closing the pipe's last write end so the reader's read returns 0
    // and join can finish; fd_ is closed only after the thread stops using it.
    ~child() {
        stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string output() {
        std::lock_guard<std::mutex> g(mu_);
        return out_;
    }
    // Waits until the output holds `text`; false after `seconds`.
    bool wait_for(const std::string& text, double seconds = 10) {
        // Copies and searches the whole output every 10 ms until the deadline.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // SIGTERM, then a blocking waitpid; resetting pid_ makes a second call, such as the
    // destructor's, do nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::mutex mu_;
    std::string out_;
    std::thread reader_;
};

// openssl s_server on an ephemeral loopback port, echoing lines reversed.
class s_server {
  public:
    s_server(const std::string& leaf, const std::vector<std::string>& options, int accepts = 1) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                         std::to_string(accepts), "-cert", pki(leaf, "pem"), "-key", pki(leaf, "key"),
                                         "-rev"};
        argv.insert(argv.end(), options.begin(), options.end());
        proc_ = std::make_unique<child>(argv);
        if (proc_->wait_for("ACCEPT 127.0.0.1:")) {
            std::string out = proc_->output();
            size_t p = out.find("ACCEPT 127.0.0.1:") + 17;
            port_ = atoi(out.c_str() + p);
        }
    }
    int port() const { return port_; }
    std::string output() { return proc_->output(); }
    // s_server prints what it saw of a connection a moment after it ends.
    bool saw(const std::string& text) { return proc_->wait_for(text, 5); }

  private:
    std::unique_ptr<child> proc_;
    int port_ = 0;
};

// status is the probe's exit code, or -1 when popen failed or the probe did not exit normally.
struct probe_result {
    int status = -1;
    std::string out;
};

// Runs fl-tlsprobe against 127.0.0.1:port; stdout and stderr together.
inline probe_result run_probe(int port, const std::vector<std::string>& options, const std::string& env = "") {
    // env is a shell prefix put before the binary, as in "ASAN_OPTIONS=... "; each option is
    // passed in single quotes.
    std::string cmd = env + std::string(FL_TLSPROBE) + " 127.0.0.1 " + std::to_string(port);
    for (const auto& o : options) cmd += " '" + o + "'";
    cmd += " 2>&1";
    probe_result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A loopback server that runs `script` on each accepted connection in a
// thread of the test.
class scripted_server {
  public:
    using script_fn = std::function<void(int fd)>;
    // The thread waits up to 20 s for a single connection, runs the script on it and closes it;
    // later connections are never accepted.
    explicit scripted_server(script_fn script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0) return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            script_(c);
            close(c);
        });
    }
    // Shutting down the listener wakes a thread still polling for its connection, so join need not
    // sit out the 20 s.
    ~scripted_server() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    script_fn script_;
    std::thread thread_;
};

// Reads one TLS record (header and body) from fd; empty on end of stream.
inline std::vector<uint8_t> read_record(int fd) {
    // First the 5-byte header, whose bytes 3 and 4 hold the body length big-endian: 0x01 0x00
    // resizes to 5 + 256 = 261. Each wait lasts up to 10 s; a timeout, a close or an error, even
    // midway through the body, returns an empty vector.
    std::vector<uint8_t> r(5);
    size_t got = 0;
    auto fill = [&](size_t want) {
        while (got < want) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 10000) <= 0) return false;
            ssize_t n = recv(fd, r.data() + got, want - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    };
    if (!fill(5)) return {};
    r.resize(5 + (size_t(r[3]) << 8 | r[4]));
    if (!fill(r.size())) return {};
    return r;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends resume at off, and the
// first failed send ends the loop silently.
inline void send_bytes(int fd, const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

}  // namespace tlstest
