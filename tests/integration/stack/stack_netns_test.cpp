// The stack behind a real TAP interface, driven by real programs inside a
// namespace that holds only lo and the TAP (no default route): nothing sent
// here can leave the machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

#include "netns.h"
#include "relay/stack/stack_impl.h"
#include "tests/support/read_file.h"

// AddressSanitizer keeps freed memory in quarantine and adds its own, so a
// harness built with it says nothing about the stack's memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_MEASURABLE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool MEMORY_MEASURABLE = false;
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif

namespace {
const std::string PY = "/usr/bin/python3";
// The folder of the Python helper scripts, given at build time.
const std::string SCRIPTS = STACK_TEST_DIR;

// Open descriptors and resident memory of a process.
struct usage {
    int fds = 0;
    long rss_kb = 0;
};

// Counts the entries of /proc/<pid>/fd other than . and .., and reads resident memory from
// /proc/<pid>/status; each value stays 0 when the process is gone or the field is missing.
usage usage_of(pid_t pid) {
    usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') u.fds++;
        closedir(d);
    }
    std::string status = read_file(proc + "/status");
    size_t at = status.find("VmRSS:");
    // Adding 6 skips the VmRSS: label; atol skips the padding and stops at the unit, so "VmRSS:
    // 12345 kB" gives 12345.
    if (at != std::string::npos) u.rss_kb = std::atol(status.c_str() + at + 6);
    return u;
}
}  // namespace

class StackNetns : public ::testing::Test {
  protected:
    std::unique_ptr<netns> ns;
    pid_t harness = -1;
    std::vector<std::string> launcher;  // runs the harness, e.g. with limits

    void SetUp() override {
        // Machines without root, or without the tools every test uses, skip instead of failing;
        // tools only some tests need are checked inside those tests through need.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TAP devices";
        for (const char* tool : {"ip", "ping", "curl"})
            if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        ns = std::make_unique<netns>();
        ASSERT_TRUE(ns->ok()) << "cannot create the namespace";
    }
    void TearDown() override {
        // Only a harness still running is checked: it must exit cleanly on SIGTERM and leave no
        // sanitizer or undefined-behaviour report in its log. A test that stops it itself sets
        // harness to -1.
        if (harness > 0) {
            int rc = ns->stop(harness);
            std::string err = log();
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        }
        // Deleting the namespace also stops every other process the test spawned.
        ns.reset();
    }
    void start(const std::vector<std::string>& args = {}, const std::string& iface = "fltap0") {
        // launcher comes first so that a wrapper such as prlimit runs the harness; start then
        // waits, within wait_for's five-second default, for ADAPTER_ERROR 0 in the log.
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {GLUE_HARNESS, "--iface", iface});
        argv.insert(argv.end(), args.begin(), args.end());
        harness = ns->spawn(argv, "harness.log");
        ASSERT_TRUE(ns->wait_for("harness.log", "ADAPTER_ERROR 0")) << log();
    }
    std::string log() { return read_file(ns->dir() + "/harness.log"); }
    // The PC's side gets the address and /27 mask that DHCP leases, with the stack answering at
    // 10.127.128.129.
    void address() { ASSERT_EQ(ns->sh("ip addr add 10.127.128.130/27 dev fltap0").rc, 0); }
    void need(const char* tool) {
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    void need_scapy() {
        if (run_argv({PY, "-c", "import scapy.all"}).rc != 0) GTEST_SKIP() << "python3-scapy is not installed";
    }
    // An HTTP server on the namespace's loopback, serving dir() on port 8082.
    pid_t http_server() {
        pid_t p = ns->spawn({PY, "-m", "http.server", "8082", "--bind", "127.0.0.1", "--directory", ns->dir()}, "http.log");
        // Up to 100 tries at 50 ms, about five seconds, until the server answers; the pid is
        // returned even if it never does.
        for (int i = 0; i < 100; i++) {
            if (ns->sh("curl -s -o /dev/null http://127.0.0.1:8082/").rc == 0) break;
            usleep(50000);
        }
        return p;
    }
};

TEST_F(StackNetns, DhcpClientsGetTheOneLease) {
    need("busybox");
    start();
    // The udhcpc script appends one line per event with the lease variables, so the bound values
    // can be read from udhcpc.out.
    ASSERT_EQ(ns->sh("printf '#!/bin/sh\\necho \"$1 ip=$ip subnet=$subnet router=$router serverid=$serverid "
                     "lease=$lease\" >> udhcpc.out\\n' > udhcpc.sh && chmod +x udhcpc.sh")
                  .rc,
              0);
    // -a checks the offered address with ARP first: the stack must not claim it.
    run_result r = ns->sh("busybox udhcpc -i fltap0 -f -q -n -a -t 5 -T 1 -s ./udhcpc.sh", 30);
    EXPECT_EQ(r.rc, 0) << r.out;
    std::string got = read_file(ns->dir() + "/udhcpc.out");
    EXPECT_NE(got.find("bound ip=10.127.128.130 subnet=255.255.255.224 router= serverid=10.127.128.129 lease=86400"),
              std::string::npos)
        << got;

    // Failures recorded above still count when the test skips here.
    if (!have_tool("dhclient")) GTEST_SKIP() << "dhclient is not installed";
    std::string d = ns->dir();
    // -1 tries once and -sf /bin/true leaves the interface unconfigured, so only the lease file
    // shows the result; dhclient -x then stops the client through its pid file.
    r = ns->sh("touch lease.txt && dhclient -4 -1 -sf /bin/true -lf " + d + "/lease.txt -pf " + d +
                   "/dhclient.pid fltap0 && dhclient -x -pf " + d + "/dhclient.pid",
               60);
    EXPECT_EQ(r.rc, 0) << r.out;
    std::string lease = read_file(ns->dir() + "/lease.txt");
    for (const char* want : {"fixed-address 10.127.128.130;", "option subnet-mask 255.255.255.224;",
                             "option dhcp-lease-time 86400;", "option dhcp-server-identifier 10.127.128.129;"})
        EXPECT_NE(lease.find(want), std::string::npos) << want << "\n" << lease;
    EXPECT_EQ(lease.find("option routers"), std::string::npos) << lease;
}

TEST_F(StackNetns, DhcpNaksAnotherAddressAndRefusesASecondMac) {
    need_scapy();
    start();
    run_result r = ns->sh(PY + " " + SCRIPTS + "/dhcp_probe.py fltap0", 60);
    ASSERT_EQ(r.rc, 0) << r.out;
    // Option codes 53, 54, 1 and 51 are message type, server identifier, subnet mask and lease
    // time; type 2 is an offer, 6 a NAK and 5 an ACK, and the NAK carries only the first two
    // options.
    EXPECT_NE(r.out.find("OFFER1 type=2 options=53,54,1,51 yiaddr=10.127.128.130"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NAK type=6 options=53,54 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ACK type=5 options=53,54,1,51"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SECOND none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SECOND_AFTER_RELEASE type=2"), std::string::npos) << r.out;
}

TEST_F(StackNetns, ArpAndPingAreAnsweredByTheGateway) {
    need("arping");
    start();
    address();
    run_result r = ns->sh("arping -c 2 -w 5 -I fltap0 10.127.128.129");
    EXPECT_EQ(r.rc, 0) << r.out;
    // arping prints the replying MAC in brackets, so this checks the gateway's fixed MAC.
    EXPECT_NE(r.out.find("[00:5E:C0:00:73:10]"), std::string::npos) << r.out;
    // Another address in the subnet gets no ARP reply, so arping fails.
    r = ns->sh("arping -c 1 -w 2 -I fltap0 10.127.128.131");
    EXPECT_NE(r.rc, 0) << r.out;
    r = ns->sh("ping -c 3 -i 0.2 -W 2 10.127.128.129");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "ttl=255"), 3) << r.out;
    r = ns->sh("ping -c 2 -i 0.2 -W 2 -s 3000 10.127.128.129");
    EXPECT_EQ(r.rc, 0) << r.out;
    // 3000 bytes of payload plus the 8-byte ICMP header is the 3008 ping reports; at this size
    // both the request and the reply go as fragments.
    EXPECT_EQ(count_of(r.out, "3008 bytes from 10.127.128.129"), 2) << r.out;
    // A ping to an address the stack does not answer for goes nowhere.
    r = ns->sh("ping -c 1 -W 1 10.127.128.150");
    EXPECT_NE(r.rc, 0) << r.out;
}

TEST_F(StackNetns, CurlFetchesTenMegabytesThroughContinue) {
    start({"--policy", "cont"});
    address();
    // The shell line prints how many distinct hashes the two files have, so 1 means the download
    // is identical.
    ASSERT_EQ(ns->sh("head -c 10000000 /dev/urandom > big.bin").rc, 0);
    http_server();
    run_result r = ns->sh("curl -sS --max-time 60 -o got.bin http://10.127.128.129:8082/big.bin && "
                          "sha256sum big.bin got.bin | awk '{print $1}' | uniq | wc -l", 90);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "1\n") << "the copy differs";
    EXPECT_NE(log().find("SYN id=1 src=10.127.128.130:"), std::string::npos) << log();
}

TEST_F(StackNetns, RedirectReachesTheListenerWithTheOriginalEndpoints) {
    // redirect_client.py prints its local endpoint as LOCAL; the listener's GOT line must name the
    // alias and port dialled and that same endpoint as the originals.
    start({"--policy", "redir", "--alias", "10.127.128.140", "--debug", "11"});
    address();
    run_result r = ns->sh(PY + " " + SCRIPTS + "/redirect_client.py 10.127.128.140 80");
    ASSERT_EQ(r.rc, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("LOCAL (10\\.127\\.128\\.130:[0-9]+)"))) << r.out;
    EXPECT_NE(r.out.find("GOT orig_dst=10.127.128.140:80 orig_src=" + m[1].str()), std::string::npos) << r.out;
    // Verbose logging names the queue traffic and the verdicts.
    std::string l = log();
    EXPECT_NE(l.find("add slirp alias 10.127.128.140"), std::string::npos) << l;
    EXPECT_NE(l.find("slirp 2 enqueue 10.127.128.140:80"), std::string::npos) << l;
    EXPECT_NE(l.find("syn 1 verdict: REDIR"), std::string::npos) << l;
}

TEST_F(StackNetns, HostSocketsAreServedDuringAFrameFlood) {
    start({"--policy", "cont"});
    address();
    ASSERT_EQ(ns->sh("head -c 2000000 /dev/urandom > flood.bin").rc, 0);
    http_server();
    // Enough echo requests in flight that a frame is always waiting.
    pid_t flood = ns->spawn({"ping", "-f", "-q", "-l", "64", "-s", "1400", "-w", "20", "10.127.128.129"}, "flood.log");
    // Lets the flood build up before the download starts.
    usleep(300000);
    // The 10-second curl limit fails the test if the flood starves the host sockets.
    run_result r = ns->sh("curl -sS --max-time 10 -o got.bin http://10.127.128.129:8082/flood.bin && cmp flood.bin got.bin", 30);
    EXPECT_EQ(r.rc, 0) << r.out;
    ns->stop(flood);
}

TEST_F(StackNetns, WithoutAConsumerTheGatewayResetsAtOnce) {
    start();
    address();
    http_server();
    auto t0 = std::chrono::steady_clock::now();
    // With no --policy the harness has no consumer: curl exit 7 means the connection was refused,
    // and the elapsed time shows a reset came rather than a timeout.
    run_result r = ns->sh("curl -sS --max-time 10 -o /dev/null http://10.127.128.129:8082/");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.rc, 7) << r.out;  // refused
    EXPECT_LT(ms, 3000);
}

TEST_F(StackNetns, UdpToARangeIsQueuedOnceAndEchoedElseUnreachable) {
    // The UDP rule covers only that alias and ports 5000 to 5001.
    start({"--policy", "cont", "--alias", "10.127.128.141", "--udp", "10.127.128.141-10.127.128.141:5000-5001", "--debug",
           "11"});
    address();
    run_result r = ns->sh(PY + " " + SCRIPTS + "/udp_client.py");
    ASSERT_EQ(r.rc, 0) << r.out;
    for (int i = 0; i < 3; i++)
        EXPECT_NE(r.out.find("ECHO datagram " + std::to_string(i) + " 10.127.128.141:5000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UNREACH 113"), std::string::npos) << r.out;  // host unreachable
    std::string l = log();
    // Each of the three datagrams is logged, queued and taken from queue 0 exactly once, so none
    // is handled twice.
    EXPECT_EQ(count_of(l, "UDP n=10 src=10.127.128.130:"), 3) << l;
    EXPECT_NE(l.find("register slirp relay:0 10.127.128.141-10.127.128.141:5000-5001"), std::string::npos) << l;
    EXPECT_EQ(count_of(l, "slirp 0 enqueue 10.127.128.141:5000"), 3) << l;
    EXPECT_EQ(count_of(l, "slirp 0 dequeue 10.127.128.141:5000"), 3) << l;
}

TEST_F(StackNetns, TsharkSeesTheSegmentOptionsTtlsAndFragments) {
    need("tshark");
    start({"--policy", "cont"});
    address();
    ASSERT_EQ(ns->sh("head -c 200000 /dev/urandom > small.bin").rc, 0);
    http_server();
    // Captures the TAP from the PC's side into dir() while the traffic below runs.
    pid_t cap = ns->spawn({"tshark", "-n", "-i", "fltap0", "-w", ns->dir() + "/cap.pcapng"}, "tshark.log");
    ASSERT_TRUE(ns->wait_for("tshark.log", "Capturing on", 15000)) << read_file(ns->dir() + "/tshark.log");
    usleep(1000000);  // the capture starts a little after the message
    EXPECT_EQ(ns->sh("curl -sS -o /dev/null http://10.127.128.129:8082/small.bin").rc, 0);
    EXPECT_EQ(ns->sh("curl -sS -o /dev/null http://10.127.128.129:8083/").rc, 7);  // nobody listens: reset
    EXPECT_EQ(ns->sh("ping -c 1 -W 2 -s 1972 10.127.128.129").rc, 0);
    usleep(500000);
    ns->stop(cap);
    // Reads the finished capture with a display filter and prints the chosen fields of each
    // matching packet on one line, separated by ';'.
    auto fields = [&](const std::string& filter, const std::string& f) {
        return ns->sh("tshark -n -r cap.pcapng -Y '" + filter + "' -T fields -E separator=';' " + f + " 2>/dev/null", 60)
            .out;
    };
    // The PC's kernel offers window scaling, so the SYN+ACK answers it (MSS,
    // NOP, window scale with a shift of 0) and its own window is not scaled.
    std::string synack = fields("ip.src==10.127.128.129 && tcp.flags.syn==1 && tcp.flags.ack==1",
                                "-e tcp.options.mss_val -e tcp.option_kind -e tcp.options.wscale.shift -e ip.ttl "
                                "-e tcp.window_size_value");
    // 1460 is 1500 minus 40 bytes of IP and TCP headers; option kinds 2, 1, 3 are MSS, NOP and
    // window scale; 65535 is the largest unscaled window.
    EXPECT_EQ(synack, "1460;2,1,3;0;64;65535\n") << synack;
    std::string data = fields("ip.src==10.127.128.129 && tcp.len>0", "-e ip.ttl");
    // Data segments leave with TTL 64 and none with the 255 that resets carry.
    EXPECT_GT(count_of(data, "64\n"), 2) << data;
    EXPECT_EQ(data.find("255"), std::string::npos) << data;
    // With the TAP's offloads the stack's segments reach the adapter gathered
    // into frames beyond the MTU (the kernel cuts them again only where they
    // leave it); without them every frame keeps to the MTU.
    const char* offload = getenv("FL_TAP_OFFLOAD");
    // Offloads count as on unless FL_TAP_OFFLOAD begins with 0.
    bool gathered = !(offload && offload[0] == '0');
    std::string big = fields("ip.src==10.127.128.129 && ip.len>1500", "-e ip.len");
    EXPECT_EQ(!big.empty(), gathered) << big;
    std::string pc_syn = fields("ip.dst==10.127.128.129 && tcp.flags.syn==1 && tcp.dstport==8082",
                                "-e tcp.options.wscale.shift");
    // A SYN without the option gives an empty field, which prints as a lone newline.
    EXPECT_NE(pc_syn, "\n") << "the PC's SYN offers no window scale";
    std::string rst = fields("ip.src==10.127.128.129 && tcp.flags.reset==1", "-e ip.ttl -e tcp.srcport");
    // The one reset answers the connection to 8083 and carries TTL 255.
    EXPECT_EQ(rst, "255;8083\n") << rst;
    // The 1972-byte ping makes an IP payload of 1980 (1972 + 8 of ICMP). At a 1500-byte MTU the
    // first fragment carries 1480 bytes plus a 20-byte header, which is 1500; the rest is 500 + 20
    // = 520 at offset 1480 bytes, or 185 units of 8.
    std::string frags = fields("ip.src==10.127.128.129 && ip.proto==1", "-e ip.len -e ip.frag_offset -e ip.flags.mf");
    // Offsets in bytes or in 8-byte units, as the tshark version prints them.
    EXPECT_TRUE(frags == "1500;0;1\n520;1480;0\n" || frags == "1500;0;1\n520;185;0\n") << frags;
}

TEST_F(StackNetns, MalformedFramesLeaveTheStackAnswering) {
    need_scapy();
    start({"--policy", "cont", "--alias", "10.127.128.140", "--udp", "10.127.128.140-10.127.128.140:1-65535"});
    address();
    ASSERT_EQ(ns->sh("ping -c 1 -W 2 10.127.128.129").rc, 0);  // the PC's MAC is known
    run_result r = ns->sh(PY + " " + SCRIPTS + "/malformed.py fltap0", 120);
    ASSERT_EQ(r.rc, 0) << r.out;
    // The script must report seven batches and RST_ANSWERS 0; the pings afterwards show the stack
    // still answers, fragments included.
    EXPECT_EQ(count_of(r.out, "BATCH "), 7) << r.out;
    EXPECT_NE(r.out.find("RST_ANSWERS 0"), std::string::npos) << r.out;
    r = ns->sh("ping -c 2 -i 0.2 -W 2 10.127.128.129 && ping -c 1 -W 2 -s 3000 10.127.128.129");
    EXPECT_EQ(r.rc, 0) << r.out;
}

TEST_F(StackNetns, AdapterByGuidCarriesItsAliasAndCarrier) {
    const std::string guid = "{6B2F0C4E-1A2B-4C3D-9E8F-0123456789AB}";
    // The GUID is passed as the interface; the expected name is fl plus the GUID's first 13 hex
    // digits, lower case and without dashes, 15 characters in all.
    start({"--create"}, guid);
    EXPECT_NE(log().find("CREATED fl6b2f0c4e1a2b4 rc=0 found=fl6b2f0c4e1a2b4"), std::string::npos) << log();
    run_result r = ns->sh("ip link show fl6b2f0c4e1a2b4");
    EXPECT_NE(r.out.find("alias Fernlock Adapter"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LOWER_UP"), std::string::npos) << r.out;
    ASSERT_EQ(ns->sh("ip addr add 10.127.128.130/27 dev fl6b2f0c4e1a2b4").rc, 0);
    EXPECT_EQ(ns->sh("ping -c 1 -W 2 10.127.128.129").rc, 0);
    // Stopping here and clearing harness keeps TearDown from stopping it again; the link must then
    // show NO-CARRIER.
    EXPECT_EQ(ns->stop(harness), 0) << log();
    harness = -1;
    r = ns->sh("ip link show fl6b2f0c4e1a2b4");
    EXPECT_NE(r.out.find("NO-CARRIER"), std::string::npos) << r.out;
}

TEST_F(StackNetns, LostAdapterIsReportedAndItsReturnResetsRoutes) {
    start({"--debug", "1"});
    // The TAP is deleted under the running harness.
    ASSERT_EQ(ns->sh("ip link del fltap0").rc, 0);
    EXPECT_TRUE(ns->wait_for("harness.log", "ADAPTER_ERROR 1", 3000)) << log();
    // The waiting read learns of the loss: the device's I/O was aborted.
    EXPECT_TRUE(ns->wait_for("harness.log", "GetOverlappedResult failed: 995 (normal after wakeup)", 7000)) << log();
    EXPECT_TRUE(ns->wait_for("harness.log", "error opening tap device", 7000)) << log();
    ASSERT_EQ(ns->sh("ip tuntap add dev fltap0 mode tap && ip link set fltap0 up").rc, 0);
    EXPECT_TRUE(ns->wait_for("harness.log", "RESET_EVENT", 12000)) << log();
    std::string l = log();
    // The last ADAPTER_ERROR 0 must come after the first ADAPTER_ERROR 1, showing that the adapter
    // came back.
    EXPECT_GT(l.rfind("ADAPTER_ERROR 0"), l.find("ADAPTER_ERROR 1")) << l;
    address();
    EXPECT_EQ(ns->sh("ping -c 1 -W 2 10.127.128.129").rc, 0);
}

// Distinct SYNs from the PC's side to an open port, never completed: the
// stack keeps a bounded backlog of them, so the harness's descriptors and
// memory stay bounded, a transfer under way goes on, the memory is given
// back, and with descriptors for twice the backlog a download right after
// the flood works.
TEST_F(StackNetns, SynFloodKeepsDescriptorsAndMemoryBounded) {
    need("prlimit");
    // Twice the backlog becomes both the soft and the hard descriptor limit, e.g. --nofile=256:256
    // if the backlog were 128.
    std::string fds = std::to_string(2 * TCP_BACKLOG_MAX);
    launcher = {"prlimit", "--nofile=" + fds + ":" + fds};
    start({"--policy", "cont"});
    address();
    ASSERT_EQ(ns->sh("head -c 20000000 /dev/urandom > big.bin").rc, 0);
    http_server();
    ns->spawn({PY, SCRIPTS + "/syn_flood.py", "listen", "8090"}, "sink.log");
    // The listener on 8090 receives the flood's SYNs, none of which is completed.
    ASSERT_TRUE(ns->wait_for("sink.log", "LISTENING"));
    // About five seconds at this rate, so it runs through the flood.
    ns->spawn({"sh", "-c",
               "curl -sS --max-time 60 --limit-rate 4M -o during.bin http://10.127.128.129:8082/big.bin; "
               "echo CURL_DONE $?"},
              "curl.log");
    // Lets the download begin so that the baseline already includes its connection.
    usleep(500000);
    usage before = usage_of(harness), peak = before;
    // Keeps the maximum of each measure separately.
    auto sample = [&] {
        usage u = usage_of(harness);
        peak.fds = std::max(peak.fds, u.fds);
        peak.rss_kb = std::max(peak.rss_kb, u.rss_kb);
    };
    ns->spawn({PY, SCRIPTS + "/syn_flood.py", "flood", "fltap0", "10.127.128.129", "8090", "20000"}, "flood.log");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Samples every 20 ms until flood.log reports SENT, or for at most 60 seconds.
    while (read_file(ns->dir() + "/flood.log").find("SENT") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        sample();
        usleep(20000);
    }
    // 100 samples at 20 ms, about two seconds.
    for (int i = 0; i < 100; i++) {  // what the flood left behind settles
        sample();
        usleep(20000);
    }
    EXPECT_NE(read_file(ns->dir() + "/flood.log").find("SENT 20000"), std::string::npos)
        << read_file(ns->dir() + "/flood.log");
    ASSERT_TRUE(ns->wait_for("curl.log", "CURL_DONE", 60000));
    EXPECT_NE(read_file(ns->dir() + "/curl.log").find("CURL_DONE 0"), std::string::npos)
        << read_file(ns->dir() + "/curl.log");
    EXPECT_EQ(ns->sh("cmp big.bin during.bin").rc, 0) << "the transfer during the flood differs";
    run_result r =
        ns->sh("curl -sS --max-time 20 -o after.bin http://10.127.128.129:8082/big.bin && cmp big.bin after.bin", 30);
    EXPECT_EQ(r.rc, 0) << r.out;
    usage after = usage_of(harness);
    int syns = count_of(log(), "SYN id=");
    std::cout << "SYNs taken " << syns << "; descriptors " << before.fds << " before, " << peak.fds << " at most, "
              << after.fds << " after; RSS " << before.rss_kb << " kB before, " << peak.rss_kb << " kB at most, "
              << after.rss_kb << " kB after\n";
    // The flood must reach the stack as more than ten times the backlog in SYNs.
    EXPECT_GT(syns, TCP_BACKLOG_MAX * 10) << "the flood did not reach the stack";
    // The backlog's host sockets and a few connections of the test's own.
    EXPECT_LE(peak.fds, before.fds + TCP_BACKLOG_MAX + 16);
    if (MEMORY_MEASURABLE) {
        // At most 16 MiB more at the peak and 4 MiB more afterwards; these checks are skipped
        // under AddressSanitizer.
        EXPECT_LE(peak.rss_kb, before.rss_kb + 16 * 1024);
        EXPECT_LE(after.rss_kb, before.rss_kb + 4 * 1024);
    }
}
