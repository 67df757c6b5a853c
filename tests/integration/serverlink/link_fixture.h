// The fixture of the link's integration tests: fernlock-core run as a
// program with the link's parameters, against the Keystead test server
// started in-process.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keystead_sim.h"
#include "pki.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace keystead {
inline void PrintTo(TlsMode m, std::ostream* os) { *os << (m == TlsMode::tls12 ? "TLS 1.2" : "TLS 1.0 mode and PXP"); }
}  // namespace keystead

namespace linktest {

using namespace keystead;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program run with its standard output and error read line by line.
class Program {
 public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        // Standard input stays open (and silent) while the program runs.
        int in[2];
        if (pipe2(in, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            stdin_ = in[1];
            in_read_ = in[0];
        }
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_all = env;
        for (char** e = environ; *e; e++) env_all.emplace_back(*e);
        for (const auto& e : env_all) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data())) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (in_read_ >= 0) close(in_read_);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Program() {
        stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        if (stdin_ >= 0) close(stdin_);
    }
    pid_t pid() const { return pid_; }
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        // Generous: a sanitizer build's exit (the leak check over a large
        // heap) on a loaded machine has taken seconds; a hang still shows.
        auto until = Clock::now() + 30s;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        status_ = st;
        return st;
    }
    size_t mark() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_.size();
    }
    // Just past the first line from `from` on that contains the text (the
    // mark to wait from for what came after it), or mark() if none does.
    size_t mark_after(const std::string& text, size_t from = 0) {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = from; i < lines_.size(); i++)
            if (lines_[i].find(text) != std::string::npos) return i + 1;
        return lines_.size();
    }
    // The first line from `from` on that contains the text.
    std::string wait(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
        std::unique_lock<std::mutex> g(mu_);
        std::string found;
        cv_.wait_for(g, timeout, [&] {
            for (size_t i = from; i < lines_.size(); i++)
                if (lines_[i].find(text) != std::string::npos) {
                    found = lines_[i];
                    return true;
                }
            return done_;
        });
        return found;
    }
    // Whether the program has written a line with the text by now. What it
    // wrote may still be in the pipe or in the reader's hands (a loaded
    // machine): the reader takes that first.
    bool seen(const std::string& text, size_t from = 0) {
        std::unique_lock<std::mutex> g(mu_);
        for (auto end = Clock::now() + 10s;; cv_.wait_for(g, 20ms)) {
            for (size_t i = from; i < lines_.size(); i++)
                if (lines_[i].find(text) != std::string::npos) return true;
            int pending = 0;
            bool unread = taking_ || (ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0);
            if (!unread || done_ || Clock::now() > end) return false;
        }
    }
    std::string output() {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }
    std::string raw() {
        std::lock_guard<std::mutex> g(mu_);
        return raw_;
    }

 private:
    void read_loop() {
        char buf[4096];
        std::string part;
        for (;;) {
            // From the wake-up to the lines' append the bytes count as taken,
            // so seen() never finds them neither in the pipe nor in the lines.
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
            taking_ = true;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(mu_);
            taking_ = false;
            raw_.append(buf, size_t(n));
            part.append(buf, size_t(n));
            size_t nl;
            while ((nl = part.find('\n')) != std::string::npos) {
                lines_.push_back(part.substr(0, nl));
                part.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> g(mu_);
        if (!part.empty()) lines_.push_back(part);
        taking_ = false;
        done_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int fd_ = -1;
    int stdin_ = -1;
    int in_read_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string raw_;
    bool done_ = false;
    std::atomic<bool> taking_{false};
};

// "ks_zid_initialize failed (9), sleep 43217" -> 43217
inline long logged_sleep(const std::string& line) {
    std::smatch m;
    static const std::regex re("sleep ([0-9]+)");
    return std::regex_search(line, m, re) ? std::stol(m[1]) : -1;
}

// A private network namespace with loopback up (needs root): ports 80 and
// 443 are free there and only this test's traffic flows.
inline bool enter_netns(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root for a network namespace";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (system("ip link set lo up") != 0) {
        *why = "cannot bring lo up";
        return false;
    }
    return true;
}

class Link : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        pki_dir_ = new temp_dir;
        std::string err;
        pki_ = TestPki::create(pki_dir_->path, &err).release();
        ASSERT_TRUE(pki_) << err;
        LeafSpec spec;
        spec.serial = 300000;
        auto leaf = pki_->issue("leaf", spec, &err);
        ASSERT_TRUE(leaf) << err;
        leaf_ = new LeafFiles(*leaf);
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete leaf_;
        delete pki_dir_;
    }

    static Scenario scenario(TlsMode tls = TlsMode::tls12) {
        Scenario sc;
        sc.tls = tls;
        sc.expect.agent_name = "token-1";
        sc.expect.heartbeat_period = 180;
        return sc;
    }

    // The test server; ports 0 are ephemeral, -1 not offered.
    Server& serve(const Scenario& sc, int port1 = 0, int port2 = -1, int port3 = -1) {
        ServerOptions o;
        o.cert_file = leaf_->cert;
        o.key_file = leaf_->key;
        o.scenario = sc;
        o.port1 = port1;
        o.port2 = port2;
        o.port3 = port3;
        server_ = std::make_unique<Server>(o);
        std::string err;
        EXPECT_TRUE(server_->start(&err)) << err;
        return *server_;
    }

    // fernlock-core with the link's parameters as configuration items.
    // debug: the -D option (level and console echo).
    Program& core(const std::string& server, int protocol, const std::vector<std::string>& more = {},
                  const char* debug = "-D107") {
        std::vector<std::string> argv{FL_CORE, debug, "-C", dir_.path, "-S", dir_.path,
                                      "Server=" + server, "Domain=token-1", "Name=Bench",
                                      "Protocol=" + std::to_string(protocol)};
        argv.insert(argv.end(), more.begin(), more.end());
        core_ = std::make_unique<Program>(argv, std::vector<std::string>{"FL_REGISTRY_ROOT=" + dir_ / "registry"});
        return *core_;
    }
    // The link driver: the link waits for a login until the driver posts
    // the browser's connect event with these parameters.
    Program& driver(const std::string& server, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv{FL_LINK_DRIVER, "-D107", "-C", dir_.path, "-S", dir_.path,
                                      "--server", server, "--domain", "token-1", "--name", "Bench",
                                      "--account", "1f2e", "--token", "t0k"};
        argv.insert(argv.end(), more.begin(), more.end());
        core_ = std::make_unique<Program>(argv, std::vector<std::string>{"FL_REGISTRY_ROOT=" + dir_ / "registry"});
        return *core_;
    }
    std::string method1(Server& s) { return "127.0.0.1:" + std::to_string(s.port(1)); }

    void TearDown() override {
        if (core_) {
            // The core (or the link driver) ends cleanly on SIGTERM whatever happened to its link
            // (and, in the sanitizer build, without a report).
            int st = core_->stop();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
            EXPECT_FALSE(core_->seen("Sanitizer"));
        }
        if (HasFailure() && core_) std::cerr << "--- fernlock-core:\n" << core_->output();
        if (HasFailure() && server_)
            for (const auto& l : server_->log_lines()) std::cerr << l << "\n";
        core_.reset();
        if (server_) server_->stop();
    }

    static void expect_clean(const std::shared_ptr<Session>& s) {
        for (const auto& p : s->problems()) ADD_FAILURE() << "server saw: " << p;
    }

    static inline temp_dir* pki_dir_ = nullptr;
    static inline TestPki* pki_ = nullptr;
    static inline LeafFiles* leaf_ = nullptr;
    temp_dir dir_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Program> core_;
};

}  // namespace linktest
