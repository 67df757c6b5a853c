#include <string>
#include "tapcord/tapcord.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/tap.h"
#include "platform/wait.h"
#include "service/rpc/adapter_open.h"
#include "service/rpc/rpc_client.h"
#include "tapcord/capture.h"
#include "tapcord/frame.h"
#include "tapcord/gather.h"
#include "tapcord/log.h"
#include "tapcord/options.h"
#include "tapcord/segment.h"
#include "tapcord/stop_event.h"
#include "tapcord/tapcord_network.h"

namespace {
constexpr char TC_MODULE[] = "tapcord";
constexpr uint16_t SERVER_PORT = 1200;
constexpr int SERVER_BACKLOG = 2;
// Frames taken from the adapter, and receives from the peer, before looking
// at the other side again.
constexpr int BATCH = 64;
constexpr int RECEIVES = 4;
// The largest frame a read from the adapter may give: the longest the
// stream can carry and one more byte, so that a longer one is seen as such
// instead of being cut.
constexpr size_t TAP_READ_MAX = TAPCORD_FRAME_MAX + 1;
// One read of a TAP with offloads: a TCP segment of up to 64 KiB of IP and
// its Ethernet header.
constexpr size_t TAP_BURST_SIZE = 0x10000 + 256;
// The shortest frame a TAP takes: destination, source and type.
constexpr size_t ETH_HEADER_SIZE = 14;

enum forward_result { FORWARD_FAILED = -1, FORWARD_IDLE = 0, FORWARD_DONE = 1 };

// One forwarding run: the socket, the adapter and what moves between them.
struct forward_run {
    plat_socket_t sock;
    int tap;
    bool offload;  // the TAP carries a virtio-net header
    tapcord_stop_event* stop;
    bool capture;
    std::unique_ptr<tapcord_frame_reader> in;  // TCP to TAP
    std::unique_ptr<uint8_t[]> out;            // TAP to TCP, each frame behind its length
    std::unique_ptr<uint8_t[]> burst;          // one read of a TAP with offloads
    tapcord_gather run_in;                     // TCP to a TAP with offloads: segments gathered
    tapcord_capture cap;
};

// Sends what the adapter gave: `length` bytes of frames, each behind its
// length.
int write_to_sock(forward_run* run, size_t length) {
    long ret = send_all(run->sock, run->out.get(), length, stop_event_waitable(run->stop));
    if (ret == TAPCORD_SEND_STOPPED) return FORWARD_FAILED;
    if (ret != static_cast<long>(length)) {
        TC_ERR(TC_OP_WRITE_TO_SOCK, "send sock len:%d, ret:%d\n\n", static_cast<int>(length), static_cast<int>(ret));
        return FORWARD_FAILED;
    }
    return FORWARD_DONE;
}

int write_failed(long out, size_t length, int err) {
    TC_ERR(TC_OP_WRITE_TO_DEV, "last error:%ld\n\n", static_cast<long>(err));
    TC_ERR(TC_OP_WRITE_TO_DEV, "out:%ld ret:%d len:%d\n\n", out < 0 ? 0L : out, out < 0 ? 0 : 1, static_cast<int>(length));
    TC_ERR(TC_OP_WRITE_TO_DEV, "write dev failed\n");
    return FORWARD_FAILED;
}

// The gathered run in one write, before the frames it refers to are moved.
int flush_to_dev(forward_run* run) {
    size_t pieces = tapcord_gather_finish(&run->run_in);
    if (pieces == 0) return FORWARD_DONE;
    size_t length = 0;
    for (size_t i = 0; i < pieces; i++) length += run->run_in.pieces[i].len;
    int err = 0;
    long out = plat_tap_write_pieces(run->tap, &run->run_in.meta, run->run_in.pieces, pieces, &err);
    return out == static_cast<long>(length) ? FORWARD_DONE : write_failed(out, length, err);
}

int write_to_dev(forward_run* run, std::span<const uint8_t> frame) {
    pcap_write(&run->cap, frame);
    // The kernel refuses a frame shorter than an Ethernet header; written,
    // it would end the run and lose the frames behind it.
    if (frame.size() < ETH_HEADER_SIZE) {
        TC_DBG(TC_OP_WRITE_TO_DEV, "dropped a frame of %d bytes from sock\n", static_cast<int>(frame.size()));
        return FORWARD_DONE;
    }
    if (run->offload) {
        if (tapcord_gather_add(&run->run_in, frame)) return FORWARD_DONE;
        if (flush_to_dev(run) < 0) return FORWARD_FAILED;
        if (tapcord_gather_add(&run->run_in, frame)) return FORWARD_DONE;
    }
    int err = 0;
    static const plat_tap_meta whole{};
    long out = run->offload ? plat_tap_write_meta(run->tap, &whole, frame.data(), frame.size(), &err)
                            : plat_tap_write(run->tap, frame.data(), frame.size(), &err);
    return out == static_cast<long>(frame.size()) ? FORWARD_DONE : write_failed(out, frame.size(), err);
}

enum read_result { READ_MORE, READ_FULL, READ_NONE, READ_FAILED };

read_result read_failed(int err) {
    TC_ERR(TC_OP_TRY_READ, "ReadFile failed: %ld\n\n", static_cast<long>(err));
    return READ_FAILED;
}

// One frame from a TAP without offloads, read behind the frames at *used
// with its length in front. A read always has room for the largest frame,
// so none is ever cut.
read_result read_frame(forward_run* run, size_t* used) {
    uint8_t* out = run->out.get() + *used;
    size_t room = TAPCORD_BUFFER_SIZE - *used;
    if (room < TAPCORD_HEADER_SIZE + TAP_READ_MAX) return READ_FULL;
    int err = 0;
    long n = plat_tap_read(run->tap, out + TAPCORD_HEADER_SIZE, room - TAPCORD_HEADER_SIZE, &err);
    if (n == 0) return READ_NONE;
    if (n < 0) return read_failed(err);
    size_t length = static_cast<size_t>(n);
    pcap_write(&run->cap, {out + TAPCORD_HEADER_SIZE, length});
    if (!tapcord_header_put({out, TAPCORD_HEADER_SIZE}, length)) return READ_FAILED;
    *used += TAPCORD_HEADER_SIZE + length;
    return READ_MORE;
}

// One read of a TAP with offloads, cut into wire frames behind those at
// *used; a buffer too full for them goes out first.
read_result read_burst(forward_run* run, size_t* used) {
    uint8_t* out = run->out.get();
    int err = 0;
    plat_tap_meta meta{};
    long n = plat_tap_read_meta(run->tap, &meta, run->burst.get(), TAP_BURST_SIZE, &err);
    if (n == 0) return READ_NONE;
    if (n < 0) return read_failed(err);
    std::span<uint8_t> burst{run->burst.get(), static_cast<size_t>(n)};
    long w = tapcord_segment(meta, burst, {out + *used, TAPCORD_BUFFER_SIZE - *used});
    if (w == 0 && *used) {
        if (write_to_sock(run, *used) < 0) return READ_FAILED;
        *used = 0;
        w = tapcord_segment(meta, burst, {out, TAPCORD_BUFFER_SIZE});
    }
    if (w <= 0) {
        TC_DBG(TC_OP_TRY_READ, "dropped a frame of %d bytes\n", static_cast<int>(n));
        return READ_MORE;
    }
    for (size_t at = *used; at < *used + static_cast<size_t>(w);) {
        size_t len = static_cast<size_t>(out[at] << 8 | out[at + 1]);
        pcap_write(&run->cap, {out + at + TAPCORD_HEADER_SIZE, len});
        at += TAPCORD_HEADER_SIZE + len;
    }
    *used += static_cast<size_t>(w);
    return READ_MORE;
}

// Frames the adapter has ready go to the peer, each behind its length, all
// of them in one send.
int from_tap(forward_run* run) {
    size_t used = 0;
    read_result r = READ_MORE;
    for (int i = 0; i < BATCH && r == READ_MORE; i++) r = run->offload ? read_burst(run, &used) : read_frame(run, &used);
    // Frames read before a failure still go out.
    if (used && write_to_sock(run, used) < 0) return FORWARD_FAILED;
    return r == READ_FAILED ? FORWARD_FAILED : r == READ_NONE ? FORWARD_IDLE : FORWARD_DONE;
}

// The peer closed: a close between frames is still a short header.
int peer_closed(const tapcord_frame_reader* in) {
    size_t midway = tapcord_reader_midway(in);
    if (midway >= TAPCORD_HEADER_SIZE) TC_ERR(TC_OP_WRITE_TO_DEV, "recv from sock failed %d\n", 0);
    else TC_ERR(TC_OP_WRITE_TO_DEV, "read short header (%d) from sock\n", static_cast<int>(midway));
    return FORWARD_FAILED;
}

// What the peer has sent goes to the adapter: as much as the socket holds
// with each receive, then every whole frame of it, one write each or, on a
// TAP with offloads, one write a run of segments (gather.h).
int from_sock(forward_run* run) {
    for (int receives = 0; receives < RECEIVES; receives++) {
        std::span<uint8_t> space = tapcord_reader_space(run->in.get());
        int r = plat_recv(run->sock, space.data(), static_cast<int>(space.size()), 0);
        if (r == 0) return peer_closed(run->in.get());
        if (r < 0) {
            if (plat_last_error() == WSAEWOULDBLOCK) return FORWARD_IDLE;
            TC_ERR(TC_OP_WRITE_TO_DEV, "recv from sock failed %d\n", r);
            return FORWARD_FAILED;
        }
        tapcord_reader_commit(run->in.get(), static_cast<size_t>(r));
        std::span<const uint8_t> frame;
        while (tapcord_reader_next(run->in.get(), &frame))
            if (write_to_dev(run, frame) < 0) return FORWARD_FAILED;
        if (flush_to_dev(run) < 0) return FORWARD_FAILED;
    }
    return FORWARD_DONE;
}

void l2_forward(forward_run* run) {
    run->in.reset(new (std::nothrow) tapcord_frame_reader);
    run->out.reset(new (std::nothrow) uint8_t[TAPCORD_BUFFER_SIZE]);
    if (run->offload) run->burst.reset(new (std::nothrow) uint8_t[TAP_BURST_SIZE]);
    if (!run->in || !run->out || (run->offload && !run->burst)) {
        TC_ERR(TC_OP_FORWARD, "cannot allocate buffers\n");
        return;
    }
    tapcord_reader_reset(run->in.get());
    run->run_in.count = 0;  // a run cut short by the last peer's failure
    unsigned long nonblocking = 1;
    plat_ioctlsocket(run->sock, PLAT_FIONBIO, &nonblocking);
    int err = 0;
    plat_tap_set_carrier(run->tap, true, &err);
    if (run->capture) pcap_open(&run->cap, tapcord_clock::now());
    enum { WAIT_STOP, WAIT_SOCK, WAIT_TAP, WAIT_COUNT };
    while (!run->stop->set) {
        plat_wait_item items[WAIT_COUNT] = {{stop_event_waitable(run->stop), PLAT_WAIT_READ, 0, 0},
                                            {run->sock, PLAT_WAIT_READ, 0, 0},
                                            {run->tap, PLAT_WAIT_READ, 0, 0}};
        if (plat_wait(items, WAIT_COUNT, -1) < 0) break;
        if (items[WAIT_STOP].got) stop_event_take(run->stop);
        if (items[WAIT_TAP].got && from_tap(run) < 0) break;
        if (items[WAIT_SOCK].got && from_sock(run) < 0) break;
    }
    pcap_close(&run->cap);
    plat_tap_set_carrier(run->tap, false, &err);
}

// With the kernel's offloads when it grants them (unless FL_TAP_OFFLOAD is
// 0): the adapter then hands over bursts of a TCP stream in one read, which
// from_tap cuts into the frames a wire would carry. The service hands the
// descriptor over where it can (the tray's user may not open /dev/net/tun);
// why it could not be had is logged after the failure.
int open_tap(const char* guid, bool* offload, std::string* why) {
    char name[16];
    int err = 0;
    if (!plat_tap_name(guid, name)) {
        *why = "no adapter is named " + std::string(guid);
        return -1;
    }
    const char* want = plat_env("FL_TAP_OFFLOAD");
    *offload = !(want && want[0] == '0');
    return rpc_adapter_open(rpc_socket_path(), name, offload, &err, why);
}

// Both modes close and open their adapter alike; op names the mode.
void close_device(const char* op, int tap, tapcord_stop_event* stop) {
    plat_tap_close(tap);
    close_stop_event(stop);
    TC_ERR(op, "closing connection to device\n");
}

// The TAP and the stop event of a mode; 0, or 1 after logging what failed.
int open_device(const char* op, const char* guid, int* tap, bool* offload, tapcord_stop_event* stop) {
    std::string why;
    *tap = open_tap(guid, offload, &why);
    if (*tap < 0) {
        TC_ERR(op, "tap device open\n");
        TC_ERR(op, "%s\n", why.c_str());
        return 1;
    }
    if (open_stop_event(guid, stop) != 0) {
        TC_ERR(op, "create event\n");
        plat_tap_close(*tap);
        return 1;
    }
    return 0;
}

int attach_device(const tapcord_options& o) {
    forward_run run{};
    run.capture = o.capture;
    run.sock = tcp_connect(o.operands[0].c_str());
    if (run.sock == PLAT_INVALID_SOCKET) {
        TC_ERR(TC_OP_ATTACH, "tcp connect\n");
        return 1;
    }
    tapcord_stop_event stop;
    if (open_device(TC_OP_ATTACH, o.operands[1].c_str(), &run.tap, &run.offload, &stop) != 0) {
        plat_closesocket(run.sock);
        return 1;
    }
    run.stop = &stop;
    l2_forward(&run);
    close_device(TC_OP_ATTACH, run.tap, &stop);
    plat_closesocket(run.sock);
    TC_ERR(TC_OP_ATTACH, "closing connection to peer\n");
    TC_ERR(TC_OP_ATTACH, "done\n");
    return 0;
}

plat_socket_t listen_server() {
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    if (s == PLAT_INVALID_SOCKET) {
        TC_ERR(TC_OP_SERVER, "socket\n");
        return s;
    }
    tapcord_set_reuseaddr(s);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(SERVER_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* failed = nullptr;
    if (plat_bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) failed = "bind";
    else if (plat_listen(s, SERVER_BACKLOG) != 0) failed = "listen";
    if (!failed) return s;
    TC_ERR(TC_OP_SERVER, "%s\n", failed);
    plat_closesocket(s);
    return PLAT_INVALID_SOCKET;
}

// The next peer, or PLAT_INVALID_SOCKET once the stop event is set or accept
// fails. The stop event is watched while waiting, so -d ends an idle server.
plat_socket_t next_peer(plat_socket_t listener, tapcord_stop_event* stop) {
    while (!stop->set) {
        plat_wait_item items[2] = {{stop_event_waitable(stop), PLAT_WAIT_READ, 0, 0},
                                   {listener, PLAT_WAIT_READ, 0, 0}};
        if (plat_wait(items, 2, -1) < 0) return PLAT_INVALID_SOCKET;
        if (items[0].got) stop_event_take(stop);
        else if (items[1].got) return plat_accept(listener, nullptr, nullptr);
    }
    return PLAT_INVALID_SOCKET;
}

int server_device(const tapcord_options& o) {
    plat_socket_t listener = listen_server();
    if (listener == PLAT_INVALID_SOCKET) return 1;
    forward_run run{};
    run.capture = o.capture;
    tapcord_stop_event stop;
    if (open_device(TC_OP_SERVER, o.operands[0].c_str(), &run.tap, &run.offload, &stop) != 0) {
        plat_closesocket(listener);
        return 1;
    }
    run.stop = &stop;
    while ((run.sock = next_peer(listener, &stop)) != PLAT_INVALID_SOCKET) {
        tapcord_set_nodelay(run.sock);
        tapcord_set_keepalive(run.sock);
        l2_forward(&run);
        plat_closesocket(run.sock);
    }
    close_device(TC_OP_SERVER, run.tap, &stop);
    plat_closesocket(listener);
    TC_ERR(TC_OP_SERVER, "closing server socket\n");
    TC_ERR(TC_OP_SERVER, "done\n");
    return 0;
}

int detach_device(const tapcord_options& o) {
    for (const auto& guid : o.operands)
        if (set_stop_event(guid.c_str()) != 0) TC_ERR(TC_OP_DETACH, "create_event\n");
    return 0;
}

struct mode_row {
    tapcord_action action;
    int (*run)(const tapcord_options&);
};
constexpr mode_row MODES[] = {
    {TAPCORD_ATTACH, attach_device},
    {TAPCORD_SERVER, server_device},
    {TAPCORD_DETACH, detach_device},
};
}  // namespace

namespace {
// A port in an attach operand ("host:port"): digits must make 1..65535; a
// name is left to the resolver.
bool port_ok(const std::string& operand) {
    size_t colon = operand.find(':');
    if (colon == std::string::npos) return true;
    std::string port = operand.substr(colon + 1);
    if (port.empty()) return false;
    if (port.find_first_not_of("0123456789") != std::string::npos) return true;
    return port.size() <= 5 && std::stol(port) >= 1 && std::stol(port) <= 65535;
}
}  // namespace

int tapcord_main(int argc, char** argv) {
    tapcord_options o = parse_opt(argc, argv);
    // A command line it does not understand is refused before anything runs.
    for (const auto& u : o.unknown) std::fprintf(stderr, "%s: unknown option -- %s\n", argv[0], u.c_str());
    if (!o.unknown.empty()) return TAPCORD_EXIT_USAGE;
    if (o.action == TAPCORD_ATTACH && !port_ok(o.operands[0])) {
        std::fprintf(stderr, "%s: bad port in %s (1 to 65535)\n", argv[0], o.operands[0].c_str());
        return TAPCORD_EXIT_USAGE;
    }
    // Every start that runs says which tool it is.
    TC_ERR(TC_OP_MAIN, "%s\n\n", TAPCORD_VERSION_TEXT);
    if (o.action == TAPCORD_VERSION) {
        std::printf("%s\n", TAPCORD_VERSION_TEXT);
        return 0;
    }
    plat_signals_start();
    tapcord_log_set_debug(o.debug);
    for (const auto& m : MODES)
        if (m.action == o.action) return m.run(o);
    tapcord_print_usage(stdout, argv[0]);
    return 0;
}
