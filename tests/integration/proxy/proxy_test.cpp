// The link reaches the Keystead test server through squid with each of its
// authentication schemes and through tinyproxy with Basic, finds its proxy in
// a PAC file served over HTTP, gives up on a wrong password and on a proxy
// that never finishes its answer, and asks a DNS-over-HTTP service for
// fallback names when every way fails. Each test runs in a network namespace
// of its own, where the proxy listens on 127.0.0.1:3128.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/serverlink/link_fixture.h"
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

// Waits until something accepts connections on 127.0.0.1:port.
bool port_ready(int port) {
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
};

// squid in the foreground with the given schemes; bob's password is "pw1".
class Squid {
 public:
    Squid(const std::string& dir, Schemes s) : dir_(dir), two_ports_(s.two_ports) {
        // squid and its helpers run as its own user, which writes the logs.
        if (passwd* pw = getpwnam("proxy")) {
            if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
        }
        write("passwd", "bob:" + apr1("pw1") + "\ncarol:" + apr1("pw2") + "\n");
        write("digest", "bob:pw1\n");
        std::string conf = std::string(s.two_ports ? "http_port 127.0.0.1:3129\n" : "") +
                           "http_port 127.0.0.1:3128\nvisible_hostname fltest\npid_filename none\n"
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
    bool ready() { return port_ready(PROXY_PORT) && (!two_ports_ || port_ready(PROXY_PORT + 1)); }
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
    std::string log = squid_->access_log();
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

// The setting names a PAC file served over HTTP; its first proxy is not
// there, its second (squid) is, and the link's own direct connections are
// refused: the link gets through squid.
TEST_F(ViaProxy, PacFileServedOverHttpNamesTheProxies) {
    if (!with_squid({true, false, false})) GTEST_SKIP() << skip_;
    ASSERT_TRUE(refuse_own("80, 443"));
    const std::string pac =
        "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:3129; PROXY 127.0.0.1:3128\";\n}\n";
    HttpPeer web({"127.0.0.1"}, 8000,
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pac.size()) + "\r\n\r\n" + pac);
    ASSERT_TRUE(web.listening());
    Server& srv = serve(scenario(), -1, 443, -1);
    Program& p = core("127.0.0.1", 0,
                      {"ProxyAddress=http://127.0.0.1:8000/proxy.pac", "ProxyUser=bob", "ProxyPass=pw1"});
    auto s = srv.wait_authorised(30s);
    ASSERT_TRUE(s) << p.output();
    EXPECT_TRUE(p.seen("WPAD Started: 01"));
    EXPECT_TRUE(p.seen("Try WPAD url: http://127.0.0.1:8000/proxy.pac"));
    EXPECT_TRUE(p.seen("Trying KS via 127.0.0.1:3129"));
    EXPECT_FALSE(p.wait("Connected to Keystead via proxy 127.0.0.1:3128", 5s).empty());
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0], "127.0.0.1 GET http://127.0.0.1:8000/proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                                 "Connection: close\r\n\r\n");
    EXPECT_NE(squid_->access_log().find("CONNECT 127.0.0.1:443"), std::string::npos) << squid_->access_log();
    expect_clean(s);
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
        "X-Serial: [^\r\n]*\r\n\r\n");
    EXPECT_TRUE(std::regex_match(got[0], want)) << got[0];
    expect_clean(s);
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
// ends as for an unknown host (17) and asks no DNS service.
TEST_F(ViaProxy, NameThatDoesNotResolveAsksNoService) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    auto dns = dns_service("?ks.invalid=127.0.0.1\n");
    Program& p = core("ks.invalid", 0, {"ProxyAddress=-"});
    EXPECT_FALSE(p.wait("Unknown Keystead server: ks.invalid", 30s).empty()) << p.output();
    EXPECT_FALSE(p.wait("ks_zid_initialize failed (17)", 30s).empty()) << p.output();
    EXPECT_TRUE(dns->requests().empty());
}

}  // namespace
}  // namespace linktest
