// The link reaches the Keystead test server through squid with each of its
// authentication schemes and through tinyproxy with Basic, finds its proxy in
// a PAC file served over HTTP, gives up on a wrong password and on a proxy
// that never finishes its answer, and asks a DNS-over-HTTP service for
// fallback names when every way fails. Each test runs in a network namespace
// of its own, where the proxy listens on 127.0.0.1:3128.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/integration/serverlink/link_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/read_file.h"

namespace linktest {
namespace {

constexpr const char* SQUID = "/usr/sbin/squid";
constexpr const char* HELPERS = "/usr/lib/squid/";
constexpr const char* TINYPROXY = "/usr/bin/tinyproxy";
constexpr int PROXY_PORT = 3128;

// A listening socket on ip:port, or -1.
int listen_on(const char* ip, int port) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 8) != 0) {
        close(ls);
        return -1;
    }
    return ls;
}

// Waits until something accepts connections on ip:port.
bool port_ready(int port, const char* ip = "127.0.0.1") {
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Refuses the root user's own connections to these ports (the link runs as
// root; squid as its own user still gets through).
bool refuse_own(const std::string& ports) {
    std::string cmd = "nft add table inet fltest && nft add chain inet fltest out '{ type filter hook output priority 0; }'"
                      " && nft add rule inet fltest out meta skuid 0 tcp dport '{ " + ports + " }' reject";
    return system(cmd.c_str()) == 0;
}

// Which schemes squid offers, in the order of its Proxy-Authenticate lines;
// with closes, it closes every client connection after its answer (a 407
// with "Connection: close").
struct Schemes {
    bool basic, digest, ntlm;
    bool two_ports;  // 3128 for bob only, 3129 for carol ("pw2") only
    bool closes = false;
    const char* ip = "127.0.0.1";  // where it listens
};

// squid in the foreground with the given schemes; bob's password is "pw1".
class Squid {
 public:
    Squid(const std::string& dir, Schemes s) : dir_(dir), ip_(s.ip), two_ports_(s.two_ports) {
        // squid and its helpers run as its own user, which writes the logs.
        if (passwd* pw = getpwnam("proxy")) {
            if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
        }
        write("passwd", "bob:" + apr1("pw1") + "\ncarol:" + apr1("pw2") + "\n");
        write("digest", "bob:pw1\n");
        std::string conf = std::string(s.two_ports ? "http_port " + ip_ + ":3129\n" : "") +
                           "http_port " + ip_ + ":3128\nvisible_hostname fltest\npid_filename none\n"
                           "cache deny all\ncache_mem 4 MB\nshutdown_lifetime 0 seconds\n"
                           "cache_log " + dir + "/cache.log\naccess_log stdio:" + dir + "/access.log squid\n"
                           "coredump_dir " + dir + "\npinger_enable off\n";
        if (s.basic)
            conf += std::string("auth_param basic program ") + HELPERS + "basic_ncsa_auth " + dir +
                    "/passwd\nauth_param basic realm fltest\nauth_param basic children 2\n";
        if (s.digest)
            conf += std::string("auth_param digest program ") + HELPERS + "digest_file_auth " + dir +
                    "/digest\nauth_param digest realm fltest\nauth_param digest children 2\n";
        if (s.ntlm) conf += std::string("auth_param ntlm program ") + HELPERS + "ntlm_fake_auth\nauth_param ntlm children 2\n";
        if (s.closes) conf += "client_persistent_connections off\n";
        conf += "acl SSL_ports port 443 80\nacl CONNECT method CONNECT\nhttp_access deny CONNECT !SSL_ports\n";
        if (s.two_ports)
            conf += "acl p1 localport 3128\nacl p2 localport 3129\nacl bob proxy_auth bob\nacl carol proxy_auth carol\n"
                    "http_access allow p1 bob\nhttp_access allow p2 carol\n";
        else
            conf += "acl users proxy_auth REQUIRED\nhttp_access allow users\n";
        conf += "http_access deny all\n";
        write("squid.conf", conf);
        prog_ = std::make_unique<Program>(std::vector<std::string>{SQUID, "-N", "-f", dir + "/squid.conf"});
    }
    ~Squid() { prog_->stop(); }
    bool ready() {
        return port_ready(PROXY_PORT, ip_.c_str()) && (!two_ports_ || port_ready(PROXY_PORT + 1, ip_.c_str()));
    }
    std::string access_log() const { return read_file(dir_ + "/access.log"); }
    std::string cache_log() const { return read_file(dir_ + "/cache.log"); }

 private:
    static std::string apr1(const std::string& pw) {
        FILE* p = popen(("openssl passwd -apr1 " + pw).c_str(), "r");
        char buf[128] = "";
        if (p) {
            if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
            pclose(p);
        }
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
        chmod((dir_ + "/" + name).c_str(), 0644);
    }
    std::string dir_;
    std::string ip_;
    bool two_ports_;
    std::unique_ptr<Program> prog_;
};

// tinyproxy in the foreground with Basic for bob ("pw1"); it closes the
// connection after its 407.
class Tinyproxy {
 public:
    explicit Tinyproxy(const std::string& dir) : dir_(dir) {
        std::ofstream(dir + "/tinyproxy.conf") << "Port " << PROXY_PORT << "\nListen 127.0.0.1\nTimeout 60\n"
                                               << "MaxClients 20\nBasicAuth bob pw1\nConnectPort 443\n"
                                               << "ConnectPort 80\nLogLevel Connect\n";
        prog_ = std::make_unique<Program>(std::vector<std::string>{TINYPROXY, "-d", "-c", dir + "/tinyproxy.conf"});
    }
    ~Tinyproxy() { prog_->stop(); }
    std::string log() { return prog_->output(); }

 private:
    std::string dir_;
    std::unique_ptr<Program> prog_;
};

// An HTTP peer on a port of some addresses: keeps each request (with the
// address it came to in front) and gives every one the same answer.
class HttpPeer {
 public:
    HttpPeer(const std::vector<std::string>& ips, int port, const std::string& answer) : answer_(answer) {
        for (const std::string& ip : ips) {
            int ls = listen_on(ip.c_str(), port);
            if (ls >= 0) fds_.push_back({ls, POLLIN, 0});
        }
        listening_ = fds_.size() == ips.size();
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpPeer() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : fds_) close(p.fd);
    }
    bool listening() const { return listening_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

 private:
    void serve() {
        while (!stop_) {
            if (poll(fds_.data(), fds_.size(), 100) <= 0) continue;
            for (pollfd& p : fds_)
                if (p.revents & POLLIN) answer(p.fd);
        }
    }
    void answer(int ls) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        sockaddr_in local{};
        socklen_t ll = sizeof local;
        getsockname(c, reinterpret_cast<sockaddr*>(&local), &ll);
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        char ip[32];
        inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(std::string(ip) + " " + req);
        }
        if (send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) perror("send");
        close(c);
    }
    std::string answer_;
    std::vector<pollfd> fds_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The DNS-over-HTTP service on port 80 of each address the link may draw
// (127.0.0.20 to 127.0.0.29), answering with a fallback table.
std::unique_ptr<HttpPeer> dns_service(const std::string& table) {
    std::vector<std::string> ips;
    for (int i = 0; i < 10; i++) ips.push_back("127.0.0.2" + std::to_string(i));
    return std::make_unique<HttpPeer>(
        ips, 80, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + table);
}

class ViaProxy : public Link {
 protected:
    // A namespace of our own with squid in it; false (test skipped) when
    // either cannot be had.
    bool with_squid(Schemes s) {
        std::string why;
        if (!enter_netns(&why)) {
            skip_ = why;
            return false;
        }
        if (access(SQUID, X_OK) != 0) {
            skip_ = "needs squid";
            return false;
        }
        squid_dir_ = std::make_unique<temp_dir>();
        squid_ = std::make_unique<Squid>(squid_dir_->path, s);
        if (!squid_->ready()) {
            ADD_FAILURE() << "squid did not start:\n" << squid_->cache_log();
            return false;
        }
        return true;
    }
    Program& core_via(const std::string& user, const std::string& pass, int protocol = 4) {
        return core("127.0.0.1", protocol,
                    {"ProxyAddress=127.0.0.1:3128", "ProxyUser=" + user, "ProxyPass=" + pass});
    }
    void TearDown() override {
        Link::TearDown();
        if (HasFailure() && squid_) std::cerr << "--- squid:\n" << squid_->cache_log() << squid_->access_log();
        squid_.reset();
    }
    std::string skip_;
    std::unique_ptr<temp_dir> squid_dir_;
    std::unique_ptr<Squid> squid_;
};

struct SchemeRow {
    const char* name;
    Schemes offered;
    const char* user;
    const char* tried;  // the log line of the scheme used
};
void PrintTo(const SchemeRow& r, std::ostream* os) { *os << r.name; }

class Authenticates : public ViaProxy, public ::testing::WithParamInterface<SchemeRow> {};

TEST_P(Authenticates, ReachesTheServerThroughSquid) {
    const SchemeRow& r = GetParam();
    if (!with_squid(r.offered)) GTEST_SKIP() << skip_;
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core_via(r.user, "pw1");
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s) << p.output();
    EXPECT_TRUE(p.seen(r.tried));
    // Digest's value is logged with its response masked.
    if (r.offered.digest) {
        EXPECT_TRUE(p.seen("Auth: Digest username=\"bob\",realm=\"fltest\",nonce=")) << p.output();
        EXPECT_TRUE(p.seen(",response=\"****\",algorithm=MD5,qop=\"auth\""));
    }
    EXPECT_FALSE(p.wait("Connected to 127.0.0.1 via proxy 127.0.0.1:3128 (TLS via WEBPROXY)", 5s).empty());
    EXPECT_NE(squid_->access_log().find("CONNECT 127.0.0.1:443"), std::string::npos) << squid_->access_log();
    expect_clean(s);
}

// The default Auto method through a proxy that closes after each 407: the
// attempt connects to it again and sends its credentials there.
TEST_P(Authenticates, AutoLogsInThroughASquidThatClosesAfterItsChallenge) {
    const SchemeRow& r = GetParam();
    Schemes offered = r.offered;
    offered.closes = true;
    if (!with_squid(offered)) GTEST_SKIP() << skip_;
    ASSERT_TRUE(refuse_own("80, 443, 11444"));
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.1", 0, {"ProxyAddress=127.0.0.1:3128", "ProxyUser=" + std::string(r.user),
                                       "ProxyPass=pw1"});
    auto s = srv.wait_authorised(40s);
    ASSERT_TRUE(s) << p.output();
    EXPECT_TRUE(p.seen(r.tried));
    EXPECT_FALSE(p.seen("Failed reconnect"));
    EXPECT_NE(squid_->access_log().find("CONNECT 127.0.0.1:443"), std::string::npos) << squid_->access_log();
    expect_clean(s);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, Authenticates,
    ::testing::Values(SchemeRow{"Basic", {true, false, false}, "bob", "Trying Basic Authorization"},
                      SchemeRow{"DigestBeforeBasic", {true, true, false}, "bob", "Trying Digest Authorization"},
                      SchemeRow{"Ntlm", {false, false, true}, "CORP\\bob", "Trying NTLMv2 Authorization"}),
    [](const auto& i) { return std::string(i.param.name); });

// A web-proxy password in the stored form the portal writes: "FLS1" and
// letter pairs ('a' + low four bits, 'a' + high four bits) of a key byte k,
// the bytes XORed with (k + 7 i) mod 256, and the first 4 bytes of SHA-1.
std::string stored_password(const std::string& plain, uint8_t key) {
    std::string out = "FLS1";
    auto pair = [&](uint8_t b) {
        out += char('a' + (b & 15));
        out += char('a' + (b >> 4));
    };
    pair(key);
    for (size_t i = 0; i < plain.size(); i++) pair(uint8_t(plain[i]) ^ uint8_t(key + 7 * i));
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    for (int i = 0; i < 4; i++) pair(digest[i]);
    return out;
}

// Two web-proxy setups for two proxies, each proxy admitting only its own
// user: the link talking to either sends that setup's account, unscrambled
// from the store; the settings hold no account at all.
TEST_F(ViaProxy, EachSetupsProxyGetsItsOwnAccount) {
    if (!with_squid({true, false, false, true})) GTEST_SKIP() << skip_;
    std::ofstream(dir_ / "proxies.ks") << "Pone\t127.0.0.1:3128\tbob\t" << stored_password("pw1", 0x21)
                                       << "\nPtwo\t127.0.0.1:3129\tcarol\t" << stored_password("pw2", 0xe4) << "\n";
    for (const char* port : {"3129", "3128"}) {
        Server& srv = serve(scenario(), -1, 443, -1);
        Program& p = core("127.0.0.1", 4, {std::string("ProxyAddress=127.0.0.1:") + port});
        auto s = srv.wait_authorised(20s);
        ASSERT_TRUE(s) << port << "\n" << p.output();
        EXPECT_TRUE(p.seen("Trying Basic Authorization")) << port;
        expect_clean(s);
        EXPECT_EQ(p.stop(), 0);
        core_.reset();
        server_->stop();
    }
    // squid logs a tunnel with its user once the tunnel has closed, which it
    // may see a moment after the link stopped.
    std::string log;
    for (int i = 0; i < 100; i++, std::this_thread::sleep_for(100ms)) {
        log = squid_->access_log();
        if (log.find(" carol ") != std::string::npos && log.find(" bob ") != std::string::npos) break;
    }
    EXPECT_NE(log.find(" carol "), std::string::npos) << log;
    EXPECT_NE(log.find(" bob "), std::string::npos) << log;
    // No password rests anywhere as typed: not in the store, not in the settings.
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path)) {
        if (!f.is_regular_file()) continue;
        std::string text = read_file(f.path().string());
        EXPECT_EQ(text.find("pw1"), std::string::npos) << f.path();
        EXPECT_EQ(text.find("pw2"), std::string::npos) << f.path();
    }
    // A password that does not decode is logged and not sent.
    std::ofstream(dir_ / "proxies.ks") << "Pone\t127.0.0.1:3128\tbob\tFLS1abcdefgh\n";
    serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.1", 4, {"ProxyAddress=127.0.0.1:3128"});
    EXPECT_FALSE(p.wait("Corrupted password for proxy 127.0.0.1:3128", 20s).empty()) << p.output();
}

// Auto wins through the proxy of a stored web-proxy setup: the settings (as
// the console shows them) hold the proxy and the account it used, but no
// password, which rests in the store alone.
TEST_F(ViaProxy, AutoWinThroughAStoredSetupRecordsItsUserAndNoPassword) {
    if (!with_squid({true, false, false})) GTEST_SKIP() << skip_;
    ASSERT_TRUE(refuse_own("80, 443, 11444"));
    std::ofstream(dir_ / "proxies.ks") << "Pone\t127.0.0.1:3128\tbob\t" << stored_password("pw1", 0x21) << "\n";
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.1", 0, {"ProxyAddress=127.0.0.1:3128", "ProxyUser=old", "ProxyPass=old-pw"});
    auto s = srv.wait_authorised(40s);
    ASSERT_TRUE(s) << p.output();
    std::string page = capture("curl -s 'http://127.0.0.1:11445/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings'");
    EXPECT_NE(page.find("name=\"item_1_11\" type=\"text\" size=\"55\" maxlength=\"64\" value=\"127.0.0.1:3128\""),
              std::string::npos) << page;
    EXPECT_NE(page.find("name=\"item_1_12\" type=\"text\" size=\"55\" maxlength=\"64\" value=\"bob\""),
              std::string::npos) << page;
    EXPECT_NE(page.find("name=\"item_1_13\" type=\"password\" autocomplete=\"off\" size=\"55\" maxlength=\"64\" value=\"\""),
              std::string::npos) << page;
}

TEST_F(ViaProxy, WrongPasswordFailsTheProxyRows) {
    if (!with_squid({true, false, false})) GTEST_SKIP() << skip_;
    serve(scenario(), -1, 443, -1);
    Program& p = core_via("bob", "wrong");
    EXPECT_FALSE(p.wait("Proxy Authorization Failed", 20s).empty()) << "a second 407 after Basic";
    EXPECT_FALSE(p.wait("Proxy Authorization failed (5)", 5s).empty());
}

TEST_F(ViaProxy, NoUserIsAskedFor) {
    if (!with_squid({true, false, false})) GTEST_SKIP() << skip_;
    serve(scenario(), -1, 443, -1);
    Program& p = core_via("", "");
    EXPECT_FALSE(p.wait("Proxy authentication required (7)", 20s).empty());
}

// A proxy that accepts and then trickles a header one byte a second, or
// sends part of one and falls silent: the attempt through it is given up at
// its deadline, not kept forever.
struct SlowRow {
    const char* name;
    bool trickle;
};
void PrintTo(const SlowRow& r, std::ostream* os) { *os << r.name; }
class SlowProxy : public ViaProxy, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(SlowProxy, IsGivenUpAtTheAttemptsDeadline) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    int ls = listen_on("127.0.0.1", PROXY_PORT);
    ASSERT_GE(ls, 0);
    std::atomic<bool> stop{false};
    bool trickle = GetParam().trickle;
    std::thread peer([&] {
        int c = accept(ls, nullptr, nullptr);
        const char text[] = "HTTP/1.1 200 OK\r\nX-Slow: ";
        if (c >= 0 && !trickle && send(c, text, sizeof text - 1, MSG_NOSIGNAL) < 0) perror("send");
        for (size_t i = 0; c >= 0 && !stop; i++) {
            char b = i < sizeof text - 1 ? text[i] : 'a';
            if (trickle && send(c, &b, 1, MSG_NOSIGNAL) != 1) break;
            for (int k = 0; k < 10 && !stop; k++) std::this_thread::sleep_for(100ms);
        }
        if (c >= 0) close(c);
    });
    // Auto: the only attempt goes through the proxy (no direct port is served).
    auto at = Clock::now();
    Program& p = core("127.0.0.1", 0, {"ProxyAddress=+127.0.0.1:3128"});
    std::string line = p.wait("Connect failed 127.0.0.1:3128 (138)", 30s);
    double took = std::chrono::duration<double>(Clock::now() - at).count();
    stop = true;
    shutdown(ls, SHUT_RDWR);
    close(ls);
    peer.join();
    EXPECT_FALSE(line.empty()) << p.output();
    EXPECT_GT(took, 10.0);
    EXPECT_LT(took, 25.0);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowProxy,
                         ::testing::Values(SlowRow{"OneBytePerSecond", true}, SlowRow{"HeaderNeverEnds", false}),
                         [](const auto& i) { return std::string(i.param.name); });


// ---------------------------------------------------------------- peers from the protocols

// A web proxy written from RFC 7230/7235: it reads each request of each
// connection (a CONNECT with Host, and a Proxy-Authorization when the
// client answers a challenge) and answers what `answer` says for it; it keeps
// every request it got. It never opens a tunnel.
class FakeProxy {
 public:
    struct Reply {
        std::string text;
        bool close;
    };
    using Answer = std::function<Reply(const std::string& request)>;
    FakeProxy(const char* ip, int port, Answer answer) : answer_(std::move(answer)) {
        ls_ = listen_on(ip, port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeProxy() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : fds_) close(p.fd);
    }
    bool listening() const { return ls_ >= 0; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    size_t request_count() {
        std::lock_guard<std::mutex> g(mu_);
        return count_;
    }
    size_t connections() {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }

 private:
    static constexpr size_t KEEP = 64;  // requests kept; all are counted
    void serve() {
        fds_.push_back({ls_, POLLIN, 0});
        std::vector<std::string> pending(1);
        while (!stop_) {
            if (poll(fds_.data(), fds_.size(), 50) <= 0) continue;
            if (fds_[0].revents & POLLIN) {
                int c = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds_.push_back({c, POLLIN, 0});
                    pending.emplace_back();
                    std::lock_guard<std::mutex> g(mu_);
                    connections_++;
                }
            }
            for (size_t i = 1; i < fds_.size(); i++) {
                if (!(fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (!read_requests(fds_[i].fd, pending[i])) {
                    close(fds_[i].fd);
                    fds_.erase(fds_.begin() + long(i));
                    pending.erase(pending.begin() + long(i));
                    i--;
                }
            }
        }
        ls_ = -1;
    }
    // Answers each complete request: false once the connection is done.
    bool read_requests(int fd, std::string& buf) {
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && errno == EAGAIN;
        buf.append(b, size_t(n));
        for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
            std::string req = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> g(mu_);
                count_++;
                if (requests_.size() < KEEP) requests_.push_back(req);
            }
            Reply r = answer_(req);
            if (send(fd, r.text.data(), r.text.size(), MSG_NOSIGNAL) < 0 || r.close) return false;
        }
        return true;
    }
    Answer answer_;
    int ls_ = -1;
    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    size_t count_ = 0;
    size_t connections_ = 0;
    std::thread thread_;
};

// The value of a header line of a request ("" when absent).
std::string header_value(const std::string& req, const std::string& name) {
    std::string lower = req;
    for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
    std::string key = "\r\n" + name + ":";
    for (char& ch : key) ch = char(tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t start = req.find_first_not_of(' ', at + key.size());
    return req.substr(start, req.find("\r\n", start) - start);
}

std::vector<uint8_t> from_base64(const std::string& t) {
    std::vector<uint8_t> out(t.size() + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
    if (n < 0) return {};
    size_t pad = t.size() >= 2 ? (t[t.size() - 1] == '=') + (t[t.size() - 2] == '=') : 0;
    out.resize(size_t(n) - pad);
    return out;
}

std::string to_base64(const std::vector<uint8_t>& m) {
    std::string out(4 * ((m.size() + 2) / 3) + 1, 0);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), m.data(), int(m.size()));
    out.resize(size_t(n));
    return out;
}

// NTLM as [MS-NLMP] 2.2 lays it out: a message's type, 32-bit values and its
// (length, length, offset) fields.
struct NtlmMessage {
    std::vector<uint8_t> m;
    static NtlmMessage of(const std::string& authorization) {
        if (authorization.rfind("NTLM ", 0) != 0) return {};
        return {from_base64(authorization.substr(5))};
    }
    uint32_t u32(size_t at) const {
        return at + 4 <= m.size() ? uint32_t(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24) : 0;
    }
    uint32_t type() const { return m.size() >= 12 && memcmp(m.data(), "NTLMSSP", 8) == 0 ? u32(8) : 0; }
    std::vector<uint8_t> field(size_t at) const {
        size_t len = at + 2 <= m.size() ? size_t(m[at] | m[at + 1] << 8) : 0, off = u32(at + 4);
        if (off > m.size() || len > m.size() - off) return {};
        return {m.begin() + long(off), m.begin() + long(off + len)};
    }
};

// A CHALLENGE_MESSAGE (2.2.1.2) with server challenge 01..ef and, when given,
// target information at info_offset (a lie when that is not where it is).
std::string challenge(uint32_t flags, const std::vector<uint8_t>& info, uint32_t info_offset = 48) {
    std::vector<uint8_t> m{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
    for (int i = 0; i < 4; i++) m.push_back(uint8_t(flags >> (8 * i)));
    for (uint8_t b : {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}) m.push_back(b);
    m.insert(m.end(), 8, 0);
    uint16_t il = uint16_t(info.size());
    for (uint8_t b : {uint8_t(il), uint8_t(il >> 8), uint8_t(il), uint8_t(il >> 8)}) m.push_back(b);
    for (int i = 0; i < 4; i++) m.push_back(uint8_t(info_offset >> (8 * i)));
    if (info_offset == 48) m.insert(m.end(), info.begin(), info.end());
    return to_base64(m);
}

// The NTLMv1 response with a client challenge ([MS-NLMP] 3.3.1):
// DESL(MD4(UTF-16LE password), MD5(server challenge + client challenge)[0..7]).
std::vector<uint8_t> ntlm_v1_ess(const std::string& password, const uint8_t client[8]) {
    // Loaded once and kept for the process (MD4 and DES live in the legacy
    // provider); a load per call is a provider the leak check finds unfreed.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    std::vector<uint8_t> u16;
    for (char ch : password) u16.insert(u16.end(), {uint8_t(ch), 0});
    unsigned char key[21] = {}, md5[16];
    unsigned int kl = 0;
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EVP_Digest(u16.data(), u16.size(), key, &kl, md4, nullptr);
    EVP_MD_free(md4);
    const uint8_t server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t both[16];
    memcpy(both, server, 8);
    memcpy(both + 8, client, 8);
    EVP_Digest(both, 16, md5, &kl, EVP_md5(), nullptr);
    std::vector<uint8_t> out(24);
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    for (int third = 0; third < 3; third++) {
        const uint8_t* k7 = key + 7 * third;
        uint8_t k8[8];
        // 7 key bytes spread over 8, 7 bits each (parity bits unused).
        uint64_t bits = 0;
        for (int i = 0; i < 7; i++) bits = bits << 8 | k7[i];
        for (int i = 0; i < 8; i++) k8[i] = uint8_t(((bits >> (49 - 7 * i)) & 0x7f) << 1);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int ol = 0;
        EVP_EncryptInit_ex(c, des, nullptr, k8, nullptr);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data() + 8 * third, &ol, md5, 8);
        EVP_CIPHER_CTX_free(c);
    }
    EVP_CIPHER_free(des);
    return out;
}

std::string hex(const std::vector<uint8_t>& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += {d[b >> 4], d[b & 15]};
    return s;
}

std::string proxy_407(const std::string& authenticate, bool close) {
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + authenticate +
           "\r\nContent-Length: 0\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A request is a CONNECT to the server's port 443 or 80 (or the DNS
// service's port 80, 127.0.0.2x) with its Host.
bool well_formed_connect(const std::string& req) {
    static const std::regex want(
        "CONNECT (127\\.0\\.0\\.1:(443|80)|127\\.0\\.0\\.2[0-9]:80) HTTP/1\\.[01]\r\nHost: \\1\r\n[^]*");
    return std::regex_match(req, want);
}

// An NTLM proxy that turns every negotiate down without a challenge (what
// a real one does with a negotiate it will not take), keeping its
// connections or closing each after its 407: the link gives the proxy rows
// up after a few requests, with the failure's notice, and never hammers it.
struct TokenlessRow {
    const char* name;
    int protocol;  // 4: the proxy rows; 0: Auto, with this one proxy
    bool close;
};
void PrintTo(const TokenlessRow& r, std::ostream* os) { *os << r.name; }
class TokenlessNtlm : public ViaProxy, public ::testing::WithParamInterface<TokenlessRow> {};

TEST_P(TokenlessNtlm, ProxyIsGivenUpAfterAFewRequests) {
    const TokenlessRow& r = GetParam();
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    std::atomic<bool> bad{false};
    FakeProxy proxy("127.0.0.1", PROXY_PORT, [&](const std::string& req) {
        std::string auth = header_value(req, "Proxy-Authorization");
        if (!well_formed_connect(req) || (!auth.empty() && NtlmMessage::of(auth).type() != 1)) bad = true;
        return FakeProxy::Reply{proxy_407("Negotiate\r\nProxy-Authenticate: NTLM", r.close), r.close};
    });
    ASSERT_TRUE(proxy.listening());
    auto at = Clock::now();
    Program& p = core("127.0.0.1", r.protocol,
                      {r.protocol ? "ProxyAddress=127.0.0.1:3128" : "ProxyAddress=+127.0.0.1:3128",
                       "ProxyUser=CORP\\bob", "ProxyPass=pw1"},
                      "-D112");
    std::string line = p.wait("Proxy Authorization failed (5)", 30s);
    double took = std::chrono::duration<double>(Clock::now() - at).count();
    size_t requests = proxy.request_count(), connections = proxy.connections();
    std::cout << r.name << ": " << requests << " requests on " << connections << " connections, " << took
              << " s to the failure\n";
    RecordProperty("requests", int(requests));
    ASSERT_FALSE(line.empty()) << requests << " requests in " << took << " s\n" << p.output();
    // Each proxy row (4, 5 and the DNS query's 8) sends the CONNECT, then
    // one negotiate.
    EXPECT_LE(requests, 6u);
    EXPECT_LT(took, 20.0);
    EXPECT_FALSE(bad) << "a request that is not a CONNECT with an NTLM negotiate";
    EXPECT_TRUE(p.seen("Trying NTLMv2 Authorization"));
    // The detail traces (debug level 12 here) name the schemes offered.
    EXPECT_TRUE(p.seen("Proxy Auth method: Negotiate (ignored)"));
    EXPECT_TRUE(p.seen("Proxy Auth method: NTLM (supported)"));
}

INSTANTIATE_TEST_SUITE_P(Proxies, TokenlessNtlm,
                         ::testing::Values(TokenlessRow{"ProxyRowsKeepAlive", 4, false},
                                           TokenlessRow{"ProxyRowsClosing", 4, true},
                                           TokenlessRow{"AutoKeepAlive", 0, false},
                                           TokenlessRow{"AutoClosing", 0, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// An NTLM proxy whose challenge lies about its target information, or asks
// for version 1 (no target information): the lying one gets no
// authenticate message at all; version 1 is answered only with a client
// challenge mixed in (extended session security) and no LAN Manager
// response, checked against [MS-NLMP] 3.3.1.
struct ChallengeRow {
    const char* name;
    uint32_t info_offset;  // 48: where it is; else a lie
    bool info;
};
void PrintTo(const ChallengeRow& r, std::ostream* os) { *os << r.name; }
class NtlmChallenge : public ViaProxy, public ::testing::WithParamInterface<ChallengeRow> {};

TEST_P(NtlmChallenge, IsNeverAnsweredWithPlainVersion1) {
    const ChallengeRow& r = GetParam();
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    // NetBIOS domain "CORP" as the only pair, then the end of the list.
    std::vector<uint8_t> info{2, 0, 8, 0, 'C', 0, 'O', 0, 'R', 0, 'P', 0, 0, 0, 0, 0};
    const uint32_t flags = 0xa2898205;  // with extended session security and target info
    std::mutex mu;
    std::vector<NtlmMessage> answers;
    FakeProxy proxy("127.0.0.1", PROXY_PORT, [&](const std::string& req) {
        NtlmMessage m = NtlmMessage::of(header_value(req, "Proxy-Authorization"));
        if (m.type() == 3) {
            std::lock_guard<std::mutex> g(mu);
            answers.push_back(m);
            return FakeProxy::Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false};
        }
        std::string token = m.type() == 1 ? " " + challenge(flags, r.info ? info : std::vector<uint8_t>{}, r.info_offset) : "";
        return FakeProxy::Reply{proxy_407("NTLM" + token, false), false};
    });
    ASSERT_TRUE(proxy.listening());
    Program& p = core("127.0.0.1", 4, {"ProxyAddress=127.0.0.1:3128", "ProxyUser=pc1:corp\\bob", "ProxyPass=pw1"});
    bool lie = r.info_offset != 48;
    EXPECT_FALSE(p.wait(lie ? "Proxy Authorization failed (5)" : "Rejected by proxy, reason: 403", 30s).empty())
        << p.output();
    if (!lie) {
        EXPECT_TRUE(p.seen("Error: HTTP/1.1 403 Forbidden")) << "the refusal's status line in the detail trace";
        // Each NTLM message (negotiate and authenticate) names the account as
        // it carries it: workstation and domain upper-cased.
        std::string out = p.output();
        auto count = [&](const std::string& t) {
            size_t n = 0;
            for (size_t at = out.find(t); at != std::string::npos; at = out.find(t, at + 1)) n++;
            return n;
        };
        size_t messages = count("Trying NTLMv2 Authorization") + count("Trying NTLM Authorization");
        EXPECT_GE(messages, 2u);
        EXPECT_EQ(count("NTLM AUTH: ws=PC1 dom=CORP user=bob"), messages) << out;
    }
    EXPECT_EQ(p.output().find("pw1"), std::string::npos);
    std::lock_guard<std::mutex> g(mu);
    if (lie) {
        EXPECT_TRUE(answers.empty()) << "an answer to a challenge that lies";
        return;
    }
    ASSERT_FALSE(answers.empty());
    for (const NtlmMessage& m : answers) {
        std::vector<uint8_t> lm = m.field(12), nt = m.field(20);
        ASSERT_EQ(lm.size(), 24u);
        EXPECT_EQ(hex({lm.begin() + 8, lm.end()}), std::string(32, '0')) << "no LAN Manager response";
        EXPECT_TRUE(m.u32(60) & (1u << 19)) << "extended session security";
        ASSERT_EQ(nt.size(), 24u) << "version 1";
        EXPECT_EQ(hex(nt), hex(ntlm_v1_ess("pw1", lm.data())));
    }
}

INSTANTIATE_TEST_SUITE_P(Challenges, NtlmChallenge,
                         ::testing::Values(ChallengeRow{"TargetInfoPastTheEnd", 4000, true},
                                           ChallengeRow{"TargetInfoInsideTheHeader", 8, true},
                                           ChallengeRow{"NoTargetInfoAsksForVersion1", 48, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// A server name that only the proxy can resolve (the namespace has no
// name service): the methods that need the name fail with it, and the same
// round goes on to the proxy rows, which leave the name to the proxy.
TEST_F(ViaProxy, NameOnlyTheProxyResolvesIsTriedThroughItInTheFirstRound) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    FakeProxy proxy("127.0.0.1", PROXY_PORT, [](const std::string&) {
        return FakeProxy::Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false};
    });
    ASSERT_TRUE(proxy.listening());
    Program& p = core("ks.unknown.invalid", 2, {"ProxyAddress=127.0.0.1:3128"});
    EXPECT_FALSE(p.wait("Rejected by proxy, reason: 403", 20s).empty()) << p.output();
    std::vector<std::string> got = proxy.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].rfind("CONNECT ks.unknown.invalid:443 HTTP/1.0\r\n", 0), 0u) << got[0];
    std::string out = p.output();
    size_t ended = out.find("ks_zid_initialize failed");
    EXPECT_NE(out.find("Unknown Keystead server: ks.unknown.invalid"), std::string::npos) << out;
    EXPECT_TRUE(ended == std::string::npos || ended > out.find("Rejected by proxy")) << "the round ended first\n" << out;
}

TEST_F(ViaProxy, ReachesTheServerThroughTinyproxy) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    if (access(TINYPROXY, X_OK) != 0) GTEST_SKIP() << "needs tinyproxy";
    temp_dir dir;
    Tinyproxy tp(dir.path);
    ASSERT_TRUE(port_ready(PROXY_PORT)) << tp.log();
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core_via("bob", "pw1");
    auto s = srv.wait_authorised(20s);
    ASSERT_TRUE(s) << p.output() << tp.log();
    // The server may see the login before the log has the lines.
    EXPECT_FALSE(p.wait("Trying Basic Authorization", 5s).empty());
    EXPECT_FALSE(p.wait("Connected to 127.0.0.1 via proxy 127.0.0.1:3128 (TLS via WEBPROXY)", 5s).empty());
    expect_clean(s);
}

// A second network namespace beside the test's own, joined to it by a veth
// pair: NEAR_IP here, FAR_IP there. What in_far starts (sockets, programs)
// lives there: to the link it is another machine.
class FarNet {
 public:
    static constexpr const char* NEAR_IP = "10.201.0.1";
    static constexpr const char* FAR_IP = "10.201.0.2";
    ~FarNet() {
        if (far_ >= 0) close(far_);
        if (near_ >= 0) close(near_);
    }
    // Runs fn in the far namespace (on this thread; threads it starts stay there).
    template <typename Fn>
    auto in_far(Fn fn) {
        if (setns(far_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns far: " << strerror(errno);
        auto r = fn();
        if (setns(near_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns near: " << strerror(errno);
        return r;
    }

    bool start() {
        near_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (near_ < 0 || unshare(CLONE_NEWNET) != 0) return false;
        far_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        bool ok = far_ >= 0 && system("ip link set lo up") == 0;
        if (setns(near_, CLONE_NEWNET) != 0 || !ok) return false;
        std::string far_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(far_);
        return system(("ip link add fl-near type veth peer name fl-far && ip link set fl-far netns " + far_path +
                       " && ip addr add " + NEAR_IP + "/24 dev fl-near && ip link set fl-near up").c_str()) == 0 &&
               in_far([] {
                   return system((std::string("ip addr add ") + FAR_IP + "/24 dev fl-far && ip link set fl-far up").c_str()) == 0;
               });
    }
 private:
    int near_ = -1;
    int far_ = -1;
};

// The setting names a PAC file served over plain HTTP from another machine.
// Its answer names this machine (loopback, an address of its own: both
// skipped), a proxy that asks for Basic (it gets no password: the user never
// named it), and squid offering Digest and Basic (Digest logs in). The
// link's own direct connections are refused. The PAC file is asked again at
// the next connection: the setting still names it, not the proxy it named.
TEST_F(ViaProxy, PacFileServedOverHttpNamesTheProxies) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    if (access(SQUID, X_OK) != 0) GTEST_SKIP() << "needs squid";
    FarNet far;
    ASSERT_TRUE(far.start());
    const std::string pac_url = std::string("http://") + FarNet::FAR_IP + ":8000/proxy.pac";
    const std::string pac = std::string("function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:3128; PROXY ") +
                            FarNet::NEAR_IP + ":3128; PROXY " + FarNet::FAR_IP + ":3129; PROXY " + FarNet::FAR_IP +
                            ":3128\";\n}\n";
    squid_dir_ = std::make_unique<temp_dir>();
    Schemes offered{true, true, false, false, false, FarNet::FAR_IP};
    far.in_far([&] {
        squid_ = std::make_unique<Squid>(squid_dir_->path, offered);
        return 0;
    });
    auto web = far.in_far([&] {
        return std::make_unique<HttpPeer>(std::vector<std::string>{FarNet::FAR_IP}, 8000,
                                          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pac.size()) +
                                              "\r\n\r\n" + pac);
    });
    auto basic_only = far.in_far([&] {
        return std::make_unique<FakeProxy>(FarNet::FAR_IP, PROXY_PORT + 1, [](const std::string&) {
            return FakeProxy::Reply{proxy_407("Basic realm=\"fake\"", false), false};
        });
    });
    // Whatever aims at this machine's own proxy port is seen.
    FakeProxy own("0.0.0.0", PROXY_PORT, [](const std::string&) {
        return FakeProxy::Reply{proxy_407("Basic realm=\"own\"", false), false};
    });
    ASSERT_TRUE(web->listening() && basic_only->listening() && own.listening());
    ASSERT_TRUE(squid_->ready()) << squid_->cache_log();
    ASSERT_TRUE(refuse_own("80, 443"));
    ServerOptions o;
    o.addresses = {FarNet::NEAR_IP};
    o.cert_file = leaf_->cert;
    o.key_file = leaf_->key;
    o.scenario = scenario();
    o.port1 = -1;
    o.port2 = 443;
    o.port3 = -1;
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->start(&why)) << why;
    Program& p = core(FarNet::NEAR_IP, 0, {"ProxyAddress=" + pac_url, "ProxyUser=bob", "ProxyPass=pw1"});
    auto s = server_->wait_authorised(30s);
    ASSERT_TRUE(s) << p.output();
    EXPECT_TRUE(p.seen("WPAD Started: 01"));
    EXPECT_TRUE(p.seen("Try WPAD url: " + pac_url));
    EXPECT_TRUE(p.seen("Discovered proxy 127.0.0.1:3128 is this machine: skipped"));
    EXPECT_TRUE(p.seen(std::string("Discovered proxy ") + FarNet::NEAR_IP + ":3128 is this machine: skipped"));
    EXPECT_FALSE(p.wait(std::string("Connected to Keystead via proxy ") + FarNet::FAR_IP + ":3128", 5s).empty());
    EXPECT_TRUE(p.seen("Trying Digest Authorization"));
    EXPECT_FALSE(p.seen("Trying Basic Authorization"));
    EXPECT_EQ(own.request_count(), 0u) << "a CONNECT to this machine";
    for (const std::string& r : basic_only->requests())
        EXPECT_EQ(header_value(r, "Proxy-Authorization"), "") << r;
    ASSERT_EQ(web->requests().size(), 1u);
    EXPECT_EQ(web->requests()[0], std::string(FarNet::FAR_IP) + " GET " + pac_url + " HTTP/1.1\r\nHost: " +
                                      FarNet::FAR_IP + ":8000\r\nConnection: close\r\n\r\n");
    EXPECT_NE(squid_->access_log().find(std::string("CONNECT ") + FarNet::NEAR_IP + ":443"), std::string::npos)
        << squid_->access_log();
    expect_clean(s);
    // The next connection reads the setting again: the PAC URL, not the proxy.
    size_t mark = p.mark();
    ASSERT_TRUE(s->send_reconnect());
    EXPECT_FALSE(p.wait("Try WPAD url: " + pac_url, 60s, mark).empty()) << p.output();
    for (auto end = Clock::now() + 10s; web->requests().size() < 2 && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(web->requests().size(), 2u);
}

// Every way to 127.0.0.3 fails: the link asks the DNS service, whose table
// sends that name to 127.0.0.1, and the next pass connects there.
TEST_F(ViaProxy, DnsServiceTableIsUsedOnTheNextPass) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    auto dns = dns_service("?127.0.0.3=127.0.0.1\n");
    ASSERT_TRUE(dns->listening());
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.3", 0, {"ProxyAddress=-"});
    EXPECT_FALSE(p.wait("Got DNS response (21)", 40s).empty()) << p.output();
    auto s = srv.wait_authorised(60s);
    ASSERT_TRUE(s) << p.output();
    EXPECT_TRUE(p.seen("Try fallback 127.0.0.1 for address 127.0.0.3"));
    std::vector<std::string> got = dns->requests();
    ASSERT_EQ(got.size(), 1u);
    static const std::regex want(
        "(127\\.0\\.0\\.2[0-9]) GET /dns/cgi/q\\?q=127\\.0\\.0\\.3 HTTP/1\\.1\r\nHost: \\1\r\nConnection: close\r\n"
        "X-Serial: 7310:[^\r\n]{12}\r\n\r\n");  // the device's Serial
    EXPECT_TRUE(std::regex_match(got[0], want)) << got[0];
    expect_clean(s);
}

// The console's reset (the suspend signal) forgets the DNS service's table:
// after it the link asks the service again rather than using the old
// answer.
TEST_F(ViaProxy, SuspendForgetsTheDnsServiceTable) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    auto dns = dns_service("?127.0.0.3=127.0.0.1\n");
    ASSERT_TRUE(dns->listening());
    serve(scenario(), -1, 443, -1);
    Program& p = driver("127.0.0.3", {"--suspend-when-connected", "ProxyAddress=-"});
    // Generous waits: a pass and its 10-20 s back-off each, on a busy machine.
    EXPECT_FALSE(p.wait("Got DNS response (21)", 60s).empty()) << p.output();
    ASSERT_FALSE(p.wait("suspend signal raised", 90s).empty()) << p.output();
    // From the suspend's line on: the next pass's answer may come in the
    // same read of the link's output.
    size_t mark = p.mark_after("suspend signal raised");
    EXPECT_FALSE(p.wait("Got DNS response (21)", 150s, mark).empty()) << p.output();
    EXPECT_EQ(dns->requests().size(), 2u);
}

// A PAC file that is still being fetched when the connection ends is given
// up with it: the fetch does not outlive its connection into the wait
// before the next one.
TEST_F(ViaProxy, PacFetchEndsWithItsConnection) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    int ls = listen_on("127.0.0.1", 8000);
    ASSERT_GE(ls, 0);
    std::atomic<bool> stop{false}, asked{false}, closed{false};
    std::thread pac([&] {
        int c = accept(ls, nullptr, nullptr);
        char b[2048];
        // Takes the request, answers nothing, and notes the client's close.
        while (c >= 0 && !stop) {
            pollfd pf{c, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0) continue;
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            asked = true;
        }
        if (c >= 0) close(c);
    });
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.1", 0, {"ProxyAddress=http://127.0.0.1:8000/proxy.pac"});
    auto s = srv.wait_authorised(30s);
    bool fetching = asked && !closed;
    if (s) s->close();
    std::string reset = p.wait("Reset all connections", 20s);
    auto end = Clock::now() + 3s;
    while (!closed && Clock::now() < end) std::this_thread::sleep_for(20ms);
    bool ended = closed;
    stop = true;
    shutdown(ls, SHUT_RDWR);
    close(ls);
    pac.join();
    ASSERT_TRUE(s) << p.output();
    ASSERT_TRUE(fetching) << "the fetch should still run when the link is up";
    ASSERT_FALSE(reset.empty()) << p.output();
    EXPECT_TRUE(ended) << "the PAC fetch outlived its connection\n" << p.output();
}

// With the direct way to the service refused, the query goes through the
// configured proxy (CONNECT to port 80), one that keeps its connection after
// the 407 and one that closes it.
class DnsViaProxy : public ViaProxy, public ::testing::WithParamInterface<bool> {};

TEST_P(DnsViaProxy, DnsQueryGoesThroughTheProxy) {
    if (!with_squid({true, false, false, GetParam()})) GTEST_SKIP() << skip_;
    ASSERT_TRUE(refuse_own("80"));
    auto dns = dns_service("?127.0.0.3=127.0.0.1\n");
    ASSERT_TRUE(dns->listening());
    Program& p = core("127.0.0.3", 0, {"ProxyAddress=127.0.0.1:3128", "ProxyUser=bob", "ProxyPass=pw1"});
    EXPECT_FALSE(p.wait("Got DNS response (21)", 40s).empty()) << p.output();
    EXPECT_TRUE(p.seen("(DNS over HTTP via PROXY)"));
    ASSERT_EQ(dns->requests().size(), 1u);
    EXPECT_NE(squid_->access_log().find("CONNECT 127.0.0.2"), std::string::npos) << squid_->access_log();
    EXPECT_FALSE(p.seen("Failed reconnect"));
}

INSTANTIATE_TEST_SUITE_P(Proxies, DnsViaProxy, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "ClosingAfter407" : "KeepingAlive"); });

// A name that resolves nowhere is left out; with no server left the link
// ends as an incomplete configuration (8) and asks no DNS service.
TEST_F(ViaProxy, NameThatDoesNotResolveAsksNoService) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    auto dns = dns_service("?ks.invalid=127.0.0.1\n");
    Program& p = core("ks.invalid", 0, {"ProxyAddress=-"});
    EXPECT_FALSE(p.wait("Unknown Keystead server: ks.invalid", 30s).empty()) << p.output();
    EXPECT_FALSE(p.wait("ks_zid_initialize failed (8)", 30s).empty()) << p.output();
    EXPECT_TRUE(dns->requests().empty());
}

}  // namespace
}  // namespace linktest
