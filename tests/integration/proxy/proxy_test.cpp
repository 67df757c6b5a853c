// The link reaches the Keystead test server through squid with each of its
// authentication schemes, gives up on a wrong password and on a proxy that
// never finishes its answer. Each test runs in a network namespace of its
// own, where squid listens on 127.0.0.1:3128.
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/integration/serverlink/link_fixture.h"

namespace linktest {
namespace {

constexpr const char* SQUID = "/usr/sbin/squid";
constexpr const char* HELPERS = "/usr/lib/squid/";

// Which schemes squid offers, in the order of its Proxy-Authenticate lines.
struct Schemes {
    bool basic, digest, ntlm;
};

// squid in the foreground with the given schemes; bob's password is "pw1".
class Squid {
 public:
    Squid(const std::string& dir, Schemes s) : dir_(dir) {
        // squid and its helpers run as its own user, which writes the logs.
        if (passwd* pw = getpwnam("proxy")) {
            if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
        }
        write("passwd", "bob:" + apr1("pw1") + "\n");
        write("digest", "bob:pw1\n");
        std::string conf = "http_port 127.0.0.1:3128\nvisible_hostname fltest\npid_filename none\n"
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
        conf += "acl SSL_ports port 443 80\nacl CONNECT method CONNECT\nhttp_access deny CONNECT !SSL_ports\n"
                "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n";
        write("squid.conf", conf);
        prog_ = std::make_unique<Program>(std::vector<std::string>{SQUID, "-N", "-f", dir + "/squid.conf"});
    }
    ~Squid() { prog_->stop(); }
    // Waits until squid accepts connections.
    bool ready() {
        for (int i = 0; i < 100; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(3128);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (ok) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string access_log() const { return read(dir_ + "/access.log"); }
    std::string cache_log() const { return read(dir_ + "/cache.log"); }

 private:
    static std::string read(const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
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
    std::unique_ptr<Program> prog_;
};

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

INSTANTIATE_TEST_SUITE_P(
    Schemes, Authenticates,
    ::testing::Values(SchemeRow{"Basic", {true, false, false}, "bob", "Trying Basic Authorization"},
                      SchemeRow{"DigestBeforeBasic", {true, true, false}, "bob", "Trying Digest Authorization"},
                      SchemeRow{"Ntlm", {false, false, true}, "CORP\\bob", "Trying NTLMv2 Authorization"}),
    [](const auto& i) { return std::string(i.param.name); });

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

// A proxy that accepts and then trickles a header that never ends: the
// attempt through it is given up at its deadline, not kept forever.
TEST_F(ViaProxy, TricklingProxyIsGivenUp) {
    std::string why;
    if (!enter_netns(&why)) GTEST_SKIP() << why;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3128);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        int c = accept(ls, nullptr, nullptr);
        const char text[] = "HTTP/1.1 200 OK\r\nX-Slow: ";
        for (size_t i = 0; c >= 0 && !stop; i++) {
            char b = i < sizeof text - 1 ? text[i] : 'a';
            if (send(c, &b, 1, MSG_NOSIGNAL) != 1) break;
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

}  // namespace
}  // namespace linktest
