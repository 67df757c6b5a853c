// tapcord as a program: its command line on the host (loopback only), and two
// namespaces A and B joined by a veth pair (198.51.100.1 <-> .2), each with a
// TAP (192.0.2.1 and 192.0.2.2) that tapcord joins over TCP. Everything is
// created here and goes away with the namespaces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "netns.h"

namespace {
const std::string TAPCORD = TAPCORD_BIN;
// Adapter A is known by its GUID; its kernel name is "fl" + 13 hex digits.
const std::string GUID_A = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
const std::string NAME_A = "fl0123456789abc";
const std::string TAP_B = "fltap0";

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct cli_case {
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> texts;  // each in the output
    std::string absent = "";         // not in it
};

TEST(TapcordProgram, CommandLine) {
    char dir[] = "/tmp/fl-tapcord-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // A listener with no tapcord behind it, for the attach that finds no TAP.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 2), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string open_port = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // Lines are logged under the tool's operations (write_to_dev, tcp_connect,
    // attach_device ...), never under the helper that writes them.
    const cli_case cases[] = {
        {{"-v"}, 0, {"tapcord for windows (0.1.0.0)\n"}},
        {{"-a", "127.0.0.1"}, 0, {"Usage: " + TAPCORD + " [options]"}},
        {{"-a", "-s", "127.0.0.1", GUID_A}, 0, {"\t-d, --detach <tapguid>"}},
        {{}, 0, {"Print this help."}},
        {{"-x", "-v"}, 2, {"unknown option -- x"}},
        {{"--help"}, 0, {"Print this help."}},
        {{"-a", "127.0.0.1:99999", GUID_A}, 2, {"bad port in 127.0.0.1:99999"}},
        {{"-a", "127.0.0.1:0", GUID_A}, 2, {"bad port"}},
        {{"-d", GUID_A, "{no-such-guid}"}, 0, {"(detach_device) create_event"}},
        // No copy runs for the adapter: its event is made and set, silently.
        {{"-d", GUID_A}, 0, {"(0.1.0.0)"}, "create_event"},
        {{"-D", "-a", "127.0.0.1:1", GUID_A}, 1,
         {"(tcp_connect ) trying 127.0.0.1 port 1\n\n", "(tcp_connect ) 127.0.0.1:1, no destination",
          "(attach_device) tcp connect"}},
        {{"-a", open_port, "nosuchtap0"}, 1, {"(attach_device) tap device open"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"env", std::string("FL_RUN_DIR=") + dir, TAPCORD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_argv(argv, 20);
        EXPECT_EQ(r.rc, c.rc) << r.out;
        for (const auto& text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        if (!c.absent.empty()) {
            EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        }
        // Every start that runs begins with the version line; a refused
        // command line runs nothing.
        const std::string version_line = "(main        ) tapcord for windows (0.1.0.0)\n\n";
        if (c.rc == 2) {
            EXPECT_EQ(r.out.find("(0.1.0.0)"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind("tapcord err: ", 0), 0u) << r.out;
            EXPECT_EQ(r.out.find(version_line), r.out.find('(')) << r.out;
        }
    }
    // The event made for the detach went with it.
    EXPECT_EQ(run_argv({"sh", "-c", std::string("ls ") + dir}, 5).out, "");
    close(l);
    run_argv({"rm", "-rf", dir});
}

class TapcordNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* t : {"ping", "tcpdump", "iperf3"})
            if (!have_tool(t)) GTEST_SKIP() << t << " missing";
        a_ = std::make_unique<netns>();
        b_ = std::make_unique<netns>();
        ASSERT_TRUE(a_->ok() && b_->ok());
        const std::string vb = "flvb" + std::to_string(getpid() % 100000);
        ASSERT_EQ(a_->sh("ip link set fltap0 down && ip link set fltap0 name " + NAME_A +
                         " && ip link set " + NAME_A + " up && ip addr add 192.0.2.1/24 dev " + NAME_A +
                         " && ip link add flva type veth peer name " + vb +
                         " && ip link set " + vb + " netns " + b_->name() +
                         " && ip addr add 198.51.100.1/24 dev flva && ip link set flva up")
                      .rc,
                  0);
        ASSERT_EQ(b_->sh("ip link set " + vb + " name flvb && ip addr add 198.51.100.2/24 dev flvb && "
                         "ip link set flvb up && ip addr add 192.0.2.2/24 dev " + TAP_B)
                      .rc,
                  0);
    }

    void TearDown() override {
        if (b_ && b_->sh("test -f switch.pid").rc == 0) b_->sh("kill $(cat switch.pid)");
    }

    // tapcord in a namespace, its stop events in the namespace's folder.
    pid_t tapcord(netns& ns, std::vector<std::string> args, const std::string& log) {
        std::vector<std::string> argv = {"env", "FL_RUN_DIR=" + ns.dir(), TAPCORD};
        argv.insert(argv.end(), args.begin(), args.end());
        return ns.spawn(argv, log);
    }
    run_result detach(netns& ns, const std::string& guid) {
        return ns.sh("FL_RUN_DIR=" + ns.dir() + " " + TAPCORD + " -d '" + guid + "'");
    }
    // Polls a shell test in a namespace until it holds: a listener, a file.
    bool until(netns& ns, const std::string& test) {
        for (int i = 0; i < 200; i++) {
            if (ns.sh(test).rc == 0) return true;
            pause_ms(50);
        }
        return false;
    }
    bool listening(netns& ns, int port) {
        return until(ns, "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q .");
    }
    // Waits for the closing line of a run, then collects the exit status.
    int finish(netns& ns, pid_t pid, const std::string& log) {
        EXPECT_TRUE(ns.wait_for(log, ") done", 10000)) << read_file(ns.dir() + "/" + log);
        pause_ms(300);
        return ns.stop(pid, 2000);
    }

    std::unique_ptr<netns> a_, b_;
};

TEST_F(TapcordNetns, ForwardsPingAndIperf3CapturesAndStopsOnDetach) {
    pid_t server = tapcord(*b_, {"-D", "-s", TAP_B, "-c"}, "server.log");  // -D: its first line tells it runs
    ASSERT_TRUE(listening(*b_, 1200)) << read_file(b_->dir() + "/server.log");
    pid_t attach = tapcord(*a_, {"-D", "-c", "-a", "198.51.100.2", GUID_A}, "attach.log");
    ASSERT_TRUE(a_->wait_for("attach.log", "connected to 198.51.100.2:1200", 5000))
        << read_file(a_->dir() + "/attach.log");

    // A first frame may be lost while both ends come up (seen once on a
    // loaded machine), so the counted pings follow a first answer.
    for (int i = 0; i < 25 && a_->sh("ping -c 1 -W 1 192.0.2.2").rc != 0; i++) pause_ms(200);
    run_result ping = a_->sh("ping -c 3 -i 0.2 -W 2 192.0.2.2");
    EXPECT_EQ(ping.rc, 0) << ping.out;
    EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
    // A full-size frame goes out whole: 1472 bytes of ICMP data make 1514.
    EXPECT_EQ(a_->sh("ping -c 1 -s 1472 -W 2 192.0.2.2").rc, 0);

    b_->spawn({"iperf3", "-s", "-1", "-B", "192.0.2.2"}, "iperf3-server.log");
    ASSERT_TRUE(listening(*b_, 5201));
    run_result perf = a_->sh("iperf3 -c 192.0.2.2 -t 3 -f m", 60);
    EXPECT_EQ(perf.rc, 0) << perf.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(perf.out, m, std::regex("([0-9.]+) Mbits/sec +[0-9]* *receiver"))) << perf.out;
    std::cout << "iperf3 through tapcord: " << m[1] << " Mbit/s\n";

    EXPECT_EQ(detach(*a_, GUID_A).rc, 0);
    EXPECT_EQ(finish(*a_, attach, "attach.log"), 0);
    std::string log = read_file(a_->dir() + "/attach.log");
    for (auto* line : {"closing connection to device", "closing connection to peer"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(a_->sh("ip link show " + NAME_A).out.find("NO-CARRIER"), std::string::npos);

    // The server outlives its peer and stops on its own event.
    EXPECT_EQ(detach(*b_, TAP_B).rc, 0);
    EXPECT_EQ(finish(*b_, server, "server.log"), 0);
    EXPECT_NE(read_file(b_->dir() + "/server.log").find("closing server socket"), std::string::npos);

    // Both ends wrote a capture file that tcpdump reads: the pings, the ARP
    // and the 1514-byte frame whole.
    for (netns* ns : {a_.get(), b_.get()}) {
        run_result files = ns->sh("ls l2-*.pcap");
        EXPECT_TRUE(std::regex_search(files.out, std::regex("l2-[0-9]{8}-[0-9]{6}\\.[0-9]{3}\\.pcap"))) << files.out;
        run_result r = ns->sh("tcpdump -nn -e -r l2-*.pcap 'icmp or arp'", 60);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find("ICMP echo request"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ethertype ARP"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("length 1514:"), std::string::npos) << r.out;
        // The stream went as wire frames, though A reads its TAP in bursts of
        // up to 64 KiB: none longer than 1514 bytes, every TCP checksum right.
        run_result tcp = ns->sh("tcpdump -nn -e -vv -c 3000 -r l2-*.pcap tcp 2>/dev/null", 60);
        size_t longest = 0, frames = 0;
        std::regex len_re("length ([0-9]+):");
        for (std::sregex_iterator i(tcp.out.begin(), tcp.out.end(), len_re), end; i != end; ++i, frames++)
            longest = std::max<size_t>(longest, std::stoul((*i)[1]));
        EXPECT_GT(frames, 1000u) << tcp.out.substr(0, 2000);
        EXPECT_EQ(longest, 1514u);
        EXPECT_EQ(tcp.out.find("incorrect"), std::string::npos) << tcp.out.substr(0, 2000);
        EXPECT_NE(tcp.out.find("(correct)"), std::string::npos) << tcp.out.substr(0, 2000);
    }
}

// A waiting server stops on a detach, and on SIGTERM even when its stop
// event's file is gone (a runtime folder cleaned under it).
TEST_F(TapcordNetns, ServerWaitingForAPeerStopsOnDetachOrTerminate) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM without the event's file" : "detach");
        const std::string log = by_signal ? "server-term.log" : "server.log";
        pid_t server = tapcord(*b_, {"-D", "-s", TAP_B}, log);
        // Its stop event's socket appears once it listens.
        ASSERT_TRUE(until(*b_, "test -S " + b_->dir() + "/" + TAP_B + ".evt")) << read_file(b_->dir() + "/" + log);
        if (by_signal) {
            ASSERT_EQ(b_->sh("rm " + b_->dir() + "/" + TAP_B + ".evt").rc, 0);
            EXPECT_EQ(b_->stop(server, 5000), 0);
            EXPECT_NE(read_file(b_->dir() + "/" + log).find(") done"), std::string::npos)
                << read_file(b_->dir() + "/" + log);
        } else {
            EXPECT_EQ(detach(*b_, TAP_B).rc, 0);
            EXPECT_EQ(finish(*b_, server, log), 0);
        }
    }
}

// vde2's stream (vde_plug on a pipe) has the same framing: a vde_switch on B's
// TAP, reached through socat, is a foreign peer for tapcord in A.
TEST_F(TapcordNetns, InteroperatesWithVdePlugStream) {
    for (auto* t : {"vde_switch", "vde_plug", "socat"})
        if (!have_tool(t)) GTEST_SKIP() << t << " missing";
    const std::string sw = b_->dir() + "/sw";
    // The switch runs as a daemon (it ends when its standard input does);
    // TearDown ends it through its pid file.
    ASSERT_EQ(b_->sh("vde_switch -d -p " + b_->dir() + "/switch.pid -s " + sw + " -t " + TAP_B).rc, 0);
    ASSERT_TRUE(until(*b_, "test -S " + sw + "/ctl"));
    b_->spawn({"socat", "-d", "-d", "TCP-LISTEN:1200,reuseaddr", "EXEC:vde_plug " + sw}, "socat.log");
    ASSERT_TRUE(b_->wait_for("socat.log", "listening on", 10000)) << read_file(b_->dir() + "/socat.log");
    pid_t attach = tapcord(*a_, {"-D", "-a", "198.51.100.2", GUID_A}, "attach.log");
    ASSERT_TRUE(a_->wait_for("attach.log", "connected to", 5000)) << read_file(a_->dir() + "/attach.log");
    // socat starts vde_plug only now; the first answer shows the path is up.
    run_result first = a_->sh("ping -c 1 -W 2 -w 20 192.0.2.2");
    ASSERT_EQ(first.rc, 0) << first.out << read_file(b_->dir() + "/socat.log");
    run_result ping = a_->sh("ping -c 5 -i 0.2 -W 2 192.0.2.2");
    EXPECT_NE(ping.out.find(" 0% packet loss"), std::string::npos) << ping.out
        << read_file(b_->dir() + "/socat.log");
    run_result big = a_->sh("ping -c 2 -i 0.2 -s 1472 -W 2 192.0.2.2");
    EXPECT_EQ(big.rc, 0) << big.out;
    EXPECT_EQ(detach(*a_, GUID_A).rc, 0);
    EXPECT_EQ(finish(*a_, attach, "attach.log"), 0);
}
// A frame shorter than an Ethernet header (an empty one, one of 10 bytes)
// is dropped with a debug line: the kernel would refuse it, and forwarding
// goes on with the next frames. The peer, a script that speaks the stream (a
// 2-byte big-endian length, then the frame), sends the short frame and then
// ARP requests for A's address until the answer comes back.
TEST_F(TapcordNetns, AFrameShorterThanAHeaderIsDroppedAndForwardingGoesOn) {
    const char* const peer_script = R"(import socket, struct, sys, time
short, port = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(1)
print('listening', flush=True)
c, _ = s.accept()
mac = bytes.fromhex('020000000009')
arp = (b'\xff' * 6 + mac + b'\x08\x06' + struct.pack('>HHBBH', 1, 0x0800, 6, 4, 1) + mac +
       socket.inet_aton('192.0.2.9') + b'\x00' * 6 + socket.inet_aton('192.0.2.1')).ljust(60, b'\x00')
c.sendall(struct.pack('>H', short) + b'\x55' * short)
# The request is repeated, as a host's ARP does: the first may reach A's TAP
# while its carrier is still coming up, and the kernel drops that answer.
request = struct.pack('>H', len(arp)) + arp
deadline = time.monotonic() + 20
buf = b''
def frames():
    global buf
    while len(buf) >= 2 and len(buf) >= 2 + struct.unpack('>H', buf[:2])[0]:
        n = struct.unpack('>H', buf[:2])[0]
        frame, buf = buf[2:2 + n], buf[2 + n:]
        yield frame
sent = 0
while time.monotonic() < deadline:
    if time.monotonic() - sent >= 0.5:
        c.sendall(request)
        sent = time.monotonic()
    c.settimeout(0.5)
    try:
        got = c.recv(65536)
    except socket.timeout:
        continue
    if not got:
        raise EOFError('closed')
    buf += got
    for frame in frames():
        if frame[12:14] == b'\x08\x06' and frame[20:22] == b'\x00\x02' and frame[28:32] == socket.inet_aton('192.0.2.1'):
            print('arp reply to', frame[:6].hex(), flush=True)
            sys.exit(0)
)";
    for (int length : {0, 10}) {
        SCOPED_TRACE(length);
        const std::string port = std::to_string(5000 + length);
        const std::string peer = "short-" + std::to_string(length) + ".log";
        const std::string log = "attach-" + std::to_string(length) + ".log";
        a_->spawn({"python3", "-c", peer_script, std::to_string(length), port}, peer);
        ASSERT_TRUE(a_->wait_for(peer, "listening", 5000)) << read_file(a_->dir() + "/" + peer);
        pid_t attach = tapcord(*a_, {"-D", "-a", "127.0.0.1:" + port, GUID_A}, log);
        EXPECT_TRUE(a_->wait_for(peer, "arp reply to 020000000009", 20000))
            << read_file(a_->dir() + "/" + peer) << read_file(a_->dir() + "/" + log);
        EXPECT_EQ(detach(*a_, GUID_A).rc, 0);
        EXPECT_EQ(finish(*a_, attach, log), 0);
        std::string out = read_file(a_->dir() + "/" + log);
        EXPECT_NE(out.find("(write_to_dev) dropped a frame of " + std::to_string(length) + " bytes from sock"),
                  std::string::npos) << out;
        EXPECT_EQ(out.find("write dev failed"), std::string::npos) << out;
        EXPECT_NE(out.find("(attach_device) closing connection to device"), std::string::npos) << out;
    }
}
}  // namespace
