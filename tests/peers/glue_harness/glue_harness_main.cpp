// glue_harness --iface NAME|{GUID} [--policy none|cont|redir|reject|drop]
//              [--alias A.B.C.D]... [--udp FIRST-LAST:PORT-PORT]... [--debug N]
//              [--create]   first create the adapter with the alias "Fernlock Adapter"
// Runs the stack on a TAP interface and stands in for the relay driver:
// intercepted SYNs get the policy's verdict (redir: to the harness's own
// listener, which answers with the connection's original endpoints), queued
// datagrams are echoed back to their sender. Events go to stdout, one line
// each: READY, SYN, REDIRECTED, UDP, ADAPTER_ERROR, RESET_EVENT, STOPPED.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "platform/tap.h"
#include "relay/stack/stack_impl.h"

namespace {
const char* ep(const stack_addr& a) {
    static thread_local char bufs[4][32];
    static thread_local int next = 0;
    char* b = bufs[next++ & 3];
    std::snprintf(b, 32, "%s:%u", stack_ntoa(a.addr), ntohs(a.port));
    return b;
}

// Passed to the stack as the refresh hook in stack_set_tray_hooks; it reports the current
// adapter_error value as one stdout event line.
void on_refresh() { std::printf("ADAPTER_ERROR %d\n", adapter_error.load()); }

int listen_loopback(uint16_t* port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(s, 64) < 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
        return -1;
    *port = sa.sin_port;
    return s;
}

// Sends a UDP datagram back into the stack with the endpoints swapped, so the reply goes from dst
// to src. Payloads over 1472 bytes are dropped, since 20 IP + 8 UDP + 1472 = 1500 fills the
// buffer.
void echo_datagram(const uint8_t* data, int n, const stack_addr& src, const stack_addr& dst) {
    if (n + 28 > 1500) return;
    uint8_t pkt[1500] = {};
    uint8_t* ip = pkt;
    uint8_t* udp = pkt + 20;
    // IPv4 version 4 with a 5-word header, TTL 64 and protocol 17 (UDP). The zeroed buffer leaves
    // the id, flags and fragment offset at 0.
    ip[0] = 0x45;
    wr16(ip + 2, static_cast<uint16_t>(n + 28));
    ip[8] = 64;
    ip[9] = 17;
    wraddr(ip + 12, dst.addr);
    wraddr(ip + 16, src.addr);
    // The header checksum is computed while its own field is still zero, which the IPv4 checksum
    // requires.
    wr16(ip + 10, stack_checksum(ip, 20));
    // Ports are copied as raw bytes because stack_addr keeps them in network order.
    std::memcpy(udp, &dst.port, 2);
    std::memcpy(udp + 2, &src.port, 2);
    wr16(udp + 4, static_cast<uint16_t>(n + 8));
    std::memcpy(udp + 8, data, static_cast<size_t>(n));
    uint16_t sum = cksum_fold(cksum_add(pseudo_sum(dst.addr, src.addr, 17, static_cast<uint32_t>(n + 8)), udp,
                                        static_cast<size_t>(n + 8)));
    // A computed UDP checksum of 0 is sent as 0xFFFF, because 0 on the wire means no checksum.
    wr16(udp + 6, sum ? sum : 0xFFFF);
    stack_piece piece{pkt, static_cast<size_t>(n + 28)};
    stack_send_ip(&piece, 1);
}
}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* iface = nullptr;
    std::string policy = "none";
    std::vector<uint32_t> aliases;
    struct range {
        uint32_t first, last;
        uint16_t pfirst, plast;
    };
    std::vector<range> ranges;
    bool create = false;
    // Every option except --create takes the next argument as its value, and a missing value ends
    // parsing. An unknown option steps i back, so its would-be value is examined as an option on
    // the next pass.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--create") {
            create = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) break;
        i++;
        if (a == "--iface") {
            iface = v;
        } else if (a == "--policy") {
            policy = v;
        } else if (a == "--alias") {
            aliases.push_back(inet_addr(v));
        } else if (a == "--debug") {
            log_debug_level = std::atoi(v);
        } else if (a == "--udp") {
            char first[32], last[32];
            unsigned p1, p2;
            if (std::sscanf(v, "%31[0-9.]-%31[0-9.]:%u-%u", first, last, &p1, &p2) != 4) return 2;
            ranges.push_back({inet_addr(first), inet_addr(last), static_cast<uint16_t>(p1), static_cast<uint16_t>(p2)});
        } else {
            i--;
        }
    }
    if (!iface) {
        std::fprintf(stderr, "usage: glue_harness --iface NAME [--policy none|cont|redir|reject|drop] ...\n");
        return 2;
    }
    if (create) {
        char name[16];
        int rc = plat_tap_name(iface, name) ? plat_tap_create(name, "Fernlock Adapter") : 87;
        char found[16] = "";
        bool ok = plat_tap_find_by_alias("Fernlock Adapter", found);
        std::printf("CREATED %s rc=%d found=%s\n", name, rc, ok ? found : "none");
    }
    // Any policy other than cont, redir or reject maps to SYN_DROP. With "none" no SYN consumer is
    // set, so the verdict goes unused.
    int verdict = policy == "cont" ? SYN_CONT : policy == "redir" ? SYN_REDIR : policy == "reject" ? SYN_REJECT : SYN_DROP;
    log_console_echo = 100;

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Blocked before the TAP thread starts so that it inherits the mask. SIGTERM and SIGINT then
    // arrive only through sigfd and end the main loop.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);

    const stack_host_ops& host = stack_host();
    stack_handle stop = host.event_new(), reset = host.event_new();
    stack_set_tray_hooks({stop, reset, on_refresh});
    if (stack_start() != 0) {
        std::fprintf(stderr, "stack_start failed\n");
        return 1;
    }
    for (uint32_t a : aliases) stack_add_alias(a);

    stack_handle syn_ev = STACK_NO_HANDLE, udp_ev = STACK_NO_HANDLE;
    int listener = -1;
    // Only with a policy is the harness wired in: a SYN and a datagram consumer event, a redirect
    // target pointing at the loopback listener, and the UDP ranges from --udp.
    if (policy != "none") {
        uint16_t port = 0;
        listener = listen_loopback(&port);
        syn_ev = host.event_new();
        udp_ev = host.event_new();
        relay_set_consumer(0, udp_ev);
        relay_set_consumer(2, syn_ev);
        stack_addr target{2, port, htonl(INADDR_LOOPBACK)};
        syn_set_redirect(&target);
        for (auto& r : ranges) relay_register(0, r.first, r.last, r.pfirst, r.plast);
    }
    std::thread tap([&] { tap_thread(iface); });
    std::printf("READY\n");

    static uint8_t buf[65536];
    for (;;) {
        stack_wait_entry fds[5] = {{sigfd, STACK_WANT_READ, 0},
                                   {reset, STACK_WANT_READ, 0},
                                   {syn_ev, STACK_WANT_READ, 0},
                                   {udp_ev, STACK_WANT_READ, 0},
                                   {listener, STACK_WANT_READ, 0}};
        // With policy "none" only sigfd and the reset event are watched. The unused SYN, UDP and
        // listener entries are left out of the wait.
        int n = policy == "none" ? 2 : 5;
        if (host.wait(fds, n, -1) < 0) continue;
        // The signal is not read from sigfd; the loop just ends.
        if (fds[0].got) break;
        if (fds[1].got) {
            // Cleared before printing so that the next wait does not return at once on the same
            // event.
            host.event_reset(reset);
            std::printf("RESET_EVENT\n");
        }
        if (fds[2].got) {
            syn_info syn;
            // Drains every queued SYN, since one event wake-up may stand for several.
            while (syn_dequeue(&syn)) {
                std::printf("SYN id=%u src=%s dst=%s\n", syn.id, ep(syn.src), ep(syn.dst));
                syn_verdict(syn.id, verdict);
            }
        }
        if (fds[3].got) {
            stack_addr src, dst;
            int n;
            // A negative return means the queue is empty. Each datagram is logged and echoed at
            // once, which reuses the static buffer.
            while ((n = relay_dequeue_datagram(buf, sizeof buf, &src, &dst)) >= 0) {
                std::printf("UDP n=%d src=%s dst=%s\n", n, ep(src), ep(dst));
                echo_datagram(buf, n, src, dst);
            }
        }
        if (fds[4].got) {
            int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (a >= 0) {
                stack_addr dst{}, src{};
                // Each query returning 0 means success. Otherwise that endpoint is printed as
                // "none". The same line is sent to the redirected client and then the socket is
                // closed.
                int rd = stack_get_orig_dst(a, &dst), rs = stack_get_orig_src(a, &src);
                char line[128];
                int n = std::snprintf(line, sizeof line, "orig_dst=%s orig_src=%s\n", rd == 0 ? ep(dst) : "none",
                                      rs == 0 ? ep(src) : "none");
                std::printf("REDIRECTED %s", line);
                if (::send(a, line, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) std::perror("send");
                ::close(a);
            }
        }
    }
    // Sets the stop event handed to the stack through the tray hooks, then join blocks until
    // tap_thread returns, before STOPPED is printed.
    host.event_set(stop);
    tap.join();
    std::printf("STOPPED\n");
    return 0;
}
