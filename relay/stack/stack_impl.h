// Inside of the user-mode stack: the instance record, packet buffers, socket
// records and the functions the stack's files call among themselves. Only
// the stack's own files and its unit tests include this header.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/tap.h"
#include "relay/stack/stack.h"

// --- the virtual LAN ----------------------------------------------------------
constexpr const char* STACK_NETWORK_TEXT = "10.127.128.128";
constexpr uint32_t STACK_NETMASK = 0xFFFFFFE0;  // host byte order
constexpr int STACK_MTU = 1500;
constexpr int STACK_MRU = 1500;
constexpr int STACK_LINK_ROOM = 56;  // link header room in front of every packet
constexpr int PKT_INLINE = STACK_LINK_ROOM + 1500 + 6;  // both MTU and MRU are 1500
constexpr uint32_t DHCP_LEASE_SECONDS = 86400;
extern const uint8_t STACK_GATEWAY_MAC[6];

// Packet flags.
enum : uint32_t {
    PKT_HEAP = 0x001,        // data lives in a heap block
    PKT_ETH = 0x002,         // the Ethernet header of the frame sits in front of the IP header
    PKT_CSUM_TRUSTED = 0x004,  // from the TAP's kernel, which left its TCP/UDP checksum to fill or checked it
    PKT_MORE_FRAGS = 0x800,  // a queued fragment with more-fragments set
};

struct stack_sock;

struct pkt_buf {
    pkt_buf* prev;
    pkt_buf* next;   // queue links
    pkt_buf* chain;  // next fragment or out-of-order segment
    uint32_t flags;
    uint32_t cap;    // capacity of the storage
    uint8_t* data;
    uint32_t len;
    stack_sock* owner;  // while in the output queue
    uint8_t* ip;        // its IPv4 header while waiting in a reassembly queue
    uint8_t* heap;
    uint32_t frag_off;  // fragment offset in bytes (reassembly)
    uint32_t seg_seq;   // out-of-order TCP segment: sequence, payload length, FIN
    uint32_t seg_len;
    uint8_t seg_fin;

    uint8_t* storage() { return heap ? heap : reinterpret_cast<uint8_t*>(this + 1); }
};

pkt_buf* pkt_new();  // nullptr when memory is short
void pkt_free(pkt_buf* m);
bool pkt_grow(pkt_buf* m, uint32_t n);
void pkt_adj(pkt_buf* m, int n);
bool pkt_cat(pkt_buf* a, pkt_buf* b);
// A fresh buffer whose data starts after the link header room.
pkt_buf* pkt_new_room();

// --- sockets ------------------------------------------------------------------
enum : uint32_t {
    SS_NOFDREF = 0x001,       // no host socket reference
    SS_PARKED = 0x002,        // SYN parked, waiting for a verdict
    SS_CONNECTING = 0x004,    // host connect in progress
    SS_CONNECTED = 0x008,
    SS_HOST_NO_RCV = 0x010,   // host side will deliver no more data
    SS_HOST_NO_SEND = 0x020,  // host side accepts no more data
    SS_FIN_DRAIN = 0x040,     // FIN received: drain the receive ring, then shut the host's sending side
    SS_LISTENING = 0x100,
    SS_ACCEPT_ONCE = 0x200,
};

enum sock_kind : uint8_t { SOCK_UDP_FLOW = 0, SOCK_ACCEPTED = 1, SOCK_FROM_LAN = 2 };

// A byte ring. Its size (and so the window it offers) is set when the
// connection is made, its buffer only once the connection is established:
// a flood of SYNs then costs no ring memory.
struct sock_ring {
    uint32_t cc;
    uint32_t size;
    uint8_t* buf;  // nullptr until ring_alloc
    uint32_t wpos;
    uint32_t rpos;
};
// Empties the ring and sets its size; a ring with a buffer gets one of the
// new size, a ring without keeps none.
bool ring_reserve(sock_ring* r, uint32_t size);
bool ring_alloc(sock_ring* r);  // the buffer of the ring's size; false when memory is short
void ring_free(sock_ring* r);
uint32_t ring_append(sock_ring* r, const uint8_t* data, uint32_t len);  // bytes kept
void ring_drop(sock_ring* r, uint32_t n);
void ring_copy(const sock_ring* r, uint32_t off, uint32_t len, uint8_t* out);

struct stack_tcpcb;

struct stack_sock {
    stack_sock* prev;
    stack_sock* next;
    stack_handle host;
    pkt_buf* saved;  // the parked SYN, or the last datagram of a UDP flow
    uint32_t faddr;  // foreign: what the PC addressed (network byte order)
    uint32_t gaddr;  // guest: the PC's side
    uint16_t fport;
    uint16_t gport;
    uint8_t tos;
    uint8_t kind;
    bool in_list;
    uint32_t state;
    uint64_t expire_ms;  // UDP flows; 0 = none
    int queued;          // packets of it still in the output queue
    sock_ring rcv;       // from the LAN, towards the host socket
    sock_ring snd;       // from the host socket, towards the LAN
    stack_tcpcb* tcb;
    uint32_t syn_ip[5];  // IPv4 header of a parked SYN
    // Endpoints of the host socket once connected (for the redirect look-up).
    uint32_t host_laddr, host_faddr;
    uint16_t host_lport, host_fport;
    int poll_index;  // its entry in the current wait set, -1 = none
    // Links in the SYN backlog, newest first, while it is not yet established.
    stack_sock* backlog_newer;
    stack_sock* backlog_older;
    bool in_backlog;
};

// --- TCP control block --------------------------------------------------------
enum tcp_state : int {
    TCPS_REDIRECT = 0,
    TCPS_LISTEN = 1,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RCVD = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_CLOSE_WAIT = 5,
    TCPS_FIN_WAIT_1 = 6,
    TCPS_CLOSING = 7,
    TCPS_LAST_ACK = 8,
    TCPS_FIN_WAIT_2 = 9,
    TCPS_TIME_WAIT = 10,
};
const char* tcp_state_name(int state);

enum { TCPT_REXMT = 0, TCPT_PERSIST = 1, TCPT_KEEP = 2, TCPT_2MSL = 3, TCPT_NTIMERS = 4 };

enum : uint32_t {
    TF_ACKNOW = 0x01,
    TF_DELACK = 0x02,
    TF_NOOPT = 0x08,
    TF_SENTFIN = 0x10,
    TF_REQ_SCALE = 0x20,
    TF_RCVD_SCALE = 0x40,  // the peer's SYN carried a window scale
    TF_REQ_TSTMP = 0x80,
};

// TCP option kinds (RFC 9293, RFC 7323).
constexpr uint8_t TCPOPT_EOL = 0;
constexpr uint8_t TCPOPT_NOP = 1;
constexpr uint8_t TCPOPT_MSS = 2;
constexpr uint8_t TCPOPT_WINDOW = 3;

enum : uint8_t { TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20 };

// Ticks of 500 ms.
constexpr int TCPTV_KEEP_INIT = 150;
constexpr int TCPTV_LISTEN_ONCE = 300;
constexpr int TCPTV_KEEP_IDLE = 14400;
constexpr int TCPTV_MAXIDLE = 1200;
constexpr int TCPTV_MSL2 = 20;
constexpr int TCPTV_MIN = 2;
constexpr int TCPTV_REXMTMAX = 24;
constexpr int TCPTV_PERSMIN = 10;
constexpr int TCPTV_PERSMAX = 120;
constexpr int TCP_MAXRXTSHIFT = 12;
constexpr uint32_t TCP_ISSINCR = 64000;
constexpr uint32_t TCP_MAXWIN = 65535;
constexpr uint32_t TCP_RING_BASE = 65536;
// Window scale (RFC 7323): a shift above 14 is taken as 14.
constexpr uint8_t TCP_MAX_WINSHIFT = 14;
// The shift offered for our own receive window. Its ring is TCP_RING_BASE,
// so windows stay as they are without scaling; the option is offered to
// learn the PC's shift.
constexpr uint8_t TCP_RCV_WINSHIFT = 0;
// The send ring of a connection whose peer scales its window: it bounds the
// data in flight towards the PC (and the memory each such connection holds),
// well above the 64 KiB an unscaled window allows.
constexpr uint32_t TCP_SND_RING_SCALED = 1024 * 1024;
constexpr uint64_t UDP_FLOW_LIFETIME_MS = 240000;
// Out-of-order segments held per connection; beyond it a segment is dropped
// and left to the peer's retransmission.
constexpr int TCP_REASS_MAX_SEGS = 256;
// Connections from the PC not yet established (SYN parked for its verdict,
// host connect pending, SYN+ACK unanswered); beyond it the oldest is dropped,
// as a server's SYN backlog does. Each holds a host socket. Every one of the
// relay driver's 256 channels may be half-open at once while the site opens
// it, so the bound leaves room above them.
constexpr int TCP_BACKLOG_MAX = 512;

struct stack_tcpcb {
    stack_sock* sock;
    int state;
    int timer[TCPT_NTIMERS];
    int rxtshift;
    int rxtcur;
    int dupacks;
    uint32_t maxseg;
    int force;
    uint32_t flags;
    uint8_t tmpl[40];  // IPv4 + TCP header from the foreign to the guest side
    uint32_t iss, irs;
    uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, snd_max, snd_wnd;
    uint32_t rcv_nxt, rcv_up, rcv_adv, rcv_wnd;
    uint32_t snd_cwnd, snd_ssthresh;
    int idle;
    int rtt;
    uint32_t rtseq;
    int srtt, rttvar, rttmin;
    uint32_t max_sndwnd;
    // Shifts of the window fields after the SYNs: the PC's (windows read) and
    // ours (windows sent); both 0 unless both SYNs carried the option.
    uint8_t snd_scale, rcv_scale;
    pkt_buf* reass;  // out-of-order segments by sequence
    int reass_count;
    uint32_t syn_id;
    int verdict;
};

// --- the instance -------------------------------------------------------------
constexpr int REASS_BUCKETS = 64;
// Fragments held for reassembly over all queues; more are dropped.
constexpr int REASS_MAX_FRAGS = 4096;

struct reass_queue {
    reass_queue* next;
    reass_queue* prev;
    pkt_buf* frags;  // by offset, linked through chain
    uint32_t src, dst;
    uint16_t id;
    uint8_t proto;
    int ttl;  // slow ticks
    int count;
};

struct stack_stats {
    uint64_t ip_received, ip_bad_hlen, ip_bad_sum, ip_short, ip_fragments, ip_reassembled, ip_frag_dropped;
    uint64_t ip_sent, ip_frag_sent, ip_dropped_out;
    uint64_t tcp_segments, tcp_bad_sum, tcp_retransmits, tcp_resets_sent, tcp_backlog_drops;
    uint64_t icmp_received, icmp_reflected, icmp_unsupported, icmp_errors_sent;
    uint64_t udp_received, udp_bad;
    uint64_t arp_short;
};

struct stack_instance {
    struct {
        int allocated;
        uint8_t mac[6];
    } dhcp_lease;
    int mtu, mru, link_room;
    pkt_buf* outq_head;
    pkt_buf* outq_tail;
    int outq_count;
    reass_queue* reass[REASS_BUCKETS];
    int reass_queues;
    int reass_frags;
    uint16_t ip_id;
    int pkt_live;
    int pkt_high;
    size_t pkt_alloc_size;
    // Freed buffers kept for reuse, linked through next: a stream would
    // otherwise allocate and free one per segment.
    pkt_buf* pkt_spare;
    int pkt_spare_count;
    void* sink_cookie;
    uint64_t now_ms;
    uint64_t delack_since;  // 0 = none pending
    uint64_t last_slow;
    int timers_needed;
    int host_read_wanted;  // acknowledged data left a send ring: see whether its host socket is to be read
    // The TAP takes partial checksums (offloads): TCP output leaves its
    // segments' checksums to the TAP loop (tap_gso_partial) and the kernel.
    int tcp_csum_deferred;
    uint32_t gateway, network, loopback;  // network byte order
    uint32_t netmask;                     // host byte order
    uint8_t client_mac[6];
    stack_sock* tcp_head;
    stack_sock* tcp_last;
    // Connections from the PC not yet established, at most TCP_BACKLOG_MAX.
    stack_sock* backlog_newest;
    stack_sock* backlog_oldest;
    int backlog_count;
    bool backlog_full;  // it overflowed and has not yet fallen to half
    uint32_t tcp_iss;
    stack_sock* udp_head;
    stack_sock* udp_last;
    stack_addr redirect;
    stack_stats stats;
};

// The instance. stack_start publishes it; stack_send_ip and the SYN queue's
// redirect target read it from threads that hold no stack lock, so the
// pointer itself is atomic. What it points to is the stack lock's.
class stack_instance_ref {
  public:
    stack_instance* operator->() const { return ptr_.load(std::memory_order_acquire); }
    operator stack_instance*() const { return ptr_.load(std::memory_order_acquire); }
    stack_instance_ref& operator=(stack_instance* s) {
        ptr_.store(s, std::memory_order_release);
        return *this;
    }

  private:
    std::atomic<stack_instance*> ptr_{nullptr};
};
extern stack_instance_ref g_stack;

// --- core (pkt.cpp, eth.cpp, ip.cpp, icmp.cpp, dhcp.cpp) ----------------------
int stack_init(stack_instance** out, const char* network, uint32_t netmask, void* cookie);
void stack_free(stack_instance* s);  // tests only: the program's instance lives until exit
uint64_t stack_clock();
uint16_t stack_checksum(const void* data, size_t n);
uint32_t cksum_add(uint32_t sum, const void* data, size_t n);  // unfolded partial sum
uint16_t cksum_fold(uint32_t sum);
uint32_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint32_t len);

void stack_frame_input(const uint8_t* frame, size_t len);
// A frame whose TCP or UDP checksum the kernel vouches for (TAP offloads): it
// may be partial and is not checked. Frames may then be TCP segments of up to
// 64 KiB.
void stack_frame_input_trusted(const uint8_t* frame, size_t len);
void stack_arp_input(const uint8_t* frame, size_t len);
void stack_eth_output(const uint8_t* ip, size_t len);
void stack_ip_input(pkt_buf* m);
pkt_buf* stack_ip_reass(pkt_buf* m);
int stack_ip_output(stack_sock* so, pkt_buf* m);
void stack_if_output(stack_sock* so, pkt_buf* m);
void stack_if_start();
void stack_ip_slow_tick();
void stack_icmp_input(pkt_buf* m, uint32_t hlen);
void stack_icmp_error(pkt_buf* m, uint8_t type, uint8_t code, bool minimal);
void stack_icmp_unreach(pkt_buf* m);
// Answers an echo request to the gateway or an alias (takes the buffer).
void stack_icmp_reply(pkt_buf* m, uint32_t hlen);
void stack_dhcp_input(const uint8_t* bootp, size_t len);

// --- transport (tcp_*.cpp, udp.cpp, sockets.cpp) ----------------------------
void stack_tcp_init();
void stack_tcp_input(pkt_buf* m, uint32_t hlen, stack_sock* so);
int stack_tcp_output(stack_tcpcb* tp);
void stack_tcp_respond(stack_tcpcb* tp, pkt_buf* m, uint32_t ack, uint32_t seq, uint8_t flags);
void stack_tcp_template(stack_tcpcb* tp);
stack_tcpcb* stack_tcp_newcb(stack_sock* so);
stack_tcpcb* stack_tcp_close(stack_tcpcb* tp);
stack_tcpcb* stack_tcp_drop(stack_tcpcb* tp);
void stack_tcp_sockclosed(stack_tcpcb* tp);
void stack_tcp_slow_tick();
void stack_tcp_fast_tick();
uint32_t stack_tcp_mss(stack_tcpcb* tp, uint32_t offer);
// Sizes the connection's empty rings for its MSS and window scale.
void stack_tcp_size_rings(stack_tcpcb* tp);
void stack_tcp_setpersist(stack_tcpcb* tp);
int tcp_rexmtval(const stack_tcpcb* tp);
int tcp_backoff_at(int shift);
void stack_tcp_xmit_timer(stack_tcpcb* tp, int rtt);
int stack_tcp_connect_host(stack_sock* so, int* err);
stack_sock* stack_tcp_listen(uint16_t port, uint32_t gaddr, uint16_t gport, uint32_t flags);
void stack_tcp_accept(stack_sock* listener);

void stack_udp_input(pkt_buf* m, uint32_t hlen);
int stack_udp_output(stack_sock* so, pkt_buf* m, const stack_addr& src, const stack_addr& dst, uint8_t tos);

stack_sock* sock_new();
void sock_link(stack_sock** head, stack_sock* so);
void sock_unlink(stack_sock** head, stack_sock** last, stack_sock* so);
void sock_release(stack_sock* so);  // frees it now, or when its queued packets have left
stack_sock* sock_lookup(stack_sock* head, stack_sock** last, uint32_t faddr, uint16_t fport, uint32_t gaddr,
                        uint16_t gport);
// The connection is established: its rings get their buffers and it leaves
// the SYN backlog. False when memory is short (the caller drops it).
bool sock_mark_connected(stack_sock* so);
// Makes room in the SYN backlog for a new connection from the PC, dropping
// the oldest one when it is full, then enters so.
void backlog_enter(stack_sock* so);
void backlog_leave(stack_sock* so);  // no-op when it is not in the backlog
void stack_sock_append(stack_sock* so, const uint8_t* data, uint32_t len, bool push);
int stack_sock_read(stack_sock* so);
int stack_sock_write(stack_sock* so);
// Takes a new flow into the flow list when its destination lies in a
// registered range: 0, else -1 (the caller discards it).
int stack_udp_attach(stack_sock* so);
void stack_udp_detach(stack_sock* so);

// The wait set of one pass of the TAP loop; it has no fixed limit, so every
// host socket of the stack is waited for however many there are.
struct stack_waitset {
    std::vector<stack_wait_entry> entries;
    int add(stack_handle h, unsigned want);  // index, or -1 when memory is short
    int count() const { return static_cast<int>(entries.size()); }
    void clear() { entries.clear(); }
};
void stack_poll_fill(stack_waitset* ws, int* timeout_ms);
void stack_poll(stack_waitset* ws);
// Reads the host sockets whose send ring wants data (below), without a
// wait: acknowledged data made room, and a bulk stream should not pay a wait
// for every refill.
void stack_sock_refill();
// Whether the send ring should be refilled from its host socket now: below
// half, or with all its data sent and room for two segments.
bool snd_ring_wants_host(const stack_sock* so);
void stack_sock_dump();
// tap_loop (tap_io.cpp) moves frames until the stop event is set
// (TAP_LOOP_STOPPED) or the device fails; then the error that ended it (995
// when the adapter went away, FL_ERROR_NOT_ENOUGH_MEMORY when its buffer
// could not be had).
constexpr int TAP_LOOP_STOPPED = 0;

// --- glue (glue.cpp) --------------------------------------------------------
bool glue_verbose();
int relay_in_range(stack_sock* so);
int relay_enqueue(stack_sock* so, const uint8_t* data, size_t len);  // 0, or -1 when nothing was queued
int syn_apply_verdicts();
// A parked connection is gone: its SYN leaves the queue, taken or not.
void syn_forget(uint32_t id);
void stack_set_client_mac(const uint8_t* mac);
void stack_get_client_mac(uint8_t* mac);
stack_addr stack_redirect_target();
void tx_queue_push(void* cookie, uint8_t* frame, size_t len);  // takes ownership (new[])
uint8_t* tx_queue_pop(size_t* len);
// Frame blocks of the stack's own output come from a small pool and go back
// to it once written; they are new[] blocks, so delete[] also frees them.
constexpr size_t TX_FRAME_CAP = 1536;
uint8_t* tx_frame_new();  // TX_FRAME_CAP bytes, or nullptr
// Queues a frame from tx_frame_new, its destination MAC set to the client's.
void tx_queue_push_eth(uint8_t* frame, size_t len);
struct tx_frame {
    uint8_t* data;
    size_t len;
    bool pooled;
};
// A run of the stack's own TCP segments to the PC gathered into one frame
// for a TAP with offloads (tap_gso.cpp): the first segment's headers with
// the whole length, then every segment's payload. The kernel cuts it at
// gso_size into the very segments gathered, so whoever sees frames on the
// adapter sees the same stream and segment boundaries, while the PC's
// receive path and checksum run once for the whole run.
constexpr size_t TAP_GSO_SEGS_MAX = 64;
struct tap_gso_frame {
    plat_tap_meta meta;
    uint8_t head[14 + 20 + 60];
    plat_tap_piece pieces[1 + TAP_GSO_SEGS_MAX];  // the head, then each payload
    size_t count;  // pieces in use
};
// How many frames from frames[0] on were gathered into *out; 1 or 0 when the
// first frame goes out alone.
size_t tap_gso_gather(const tx_frame* frames, size_t n, tap_gso_frame* out);
// A lone TCPv4 frame for a TAP with offloads: its checksum field becomes the
// pseudo-header sum and *meta marks it partial, whatever the field held.
// false (frame untouched) for anything else.
bool tap_gso_partial(uint8_t* frame, size_t len, plat_tap_meta* meta);
// Takes up to max frames at once, oldest first; returns how many.
size_t tx_queue_take(tx_frame* out, size_t max);
void tx_frames_release(tx_frame* frames, size_t n);
bool tx_queue_empty();
stack_handle tx_queue_event();
void tx_queue_event_set();     // wakes the TAP thread to rebuild its wait set
bool tx_queue_event_reset();   // before a wait: true when the queue is empty
stack_handle verdict_event();
std::mutex& stack_lock();
void glue_reset_for_tests();

// Sequence arithmetic.
inline bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_leq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool seq_geq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Byte order helpers over unaligned bytes.
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Addresses are kept as they lie on the wire (network byte order in memory).
inline uint32_t rdaddr(const uint8_t* p) {
    uint32_t a;
    __builtin_memcpy(&a, p, 4);
    return a;
}
inline void wraddr(uint8_t* p, uint32_t a) { __builtin_memcpy(p, &a, 4); }
inline uint32_t addr_host(uint32_t nbo) { return rd32(reinterpret_cast<const uint8_t*>(&nbo)); }
inline uint32_t addr_net(uint32_t host) {
    uint32_t a;
    wr32(reinterpret_cast<uint8_t*>(&a), host);
    return a;
}
inline uint16_t port_host(uint16_t nbo) { return rd16(reinterpret_cast<const uint8_t*>(&nbo)); }
inline uint16_t port_net(uint16_t host) {
    uint16_t p;
    wr16(reinterpret_cast<uint8_t*>(&p), host);
    return p;
}

// "a.b.c.d" of an address in network byte order, in a rotating buffer.
const char* stack_ntoa(uint32_t addr);
