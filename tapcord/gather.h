// The peer's frames back into the kernel's terms, on a TAP with offloads:
// a run of consecutive TCPv4 segments of one flow goes to the adapter as one
// write with its gso_size, as a NIC's receive offload would hand them over,
// instead of one write (and one pass through the stack, one wake-up of the
// reader) per segment. Only runs that the kernel's segmentation would cut
// back into the very same frames are gathered: IPv4 without options or
// fragments, equal headers apart from the IP length, identification and
// checksum and the TCP sequence number, flags and checksum, consecutive
// identifications and sequence numbers, every segment but the last a bare
// ACK of gso_size bytes (PSH or FIN only on the last), both checksums of
// every segment right. Anything else goes on alone, as it came.
//
// The run refers to the frames where they lie: it is written before their
// buffer is reused. The stream and the capture still see single frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tap.h"

constexpr size_t TAPCORD_GATHER_HEAD_MAX = 14 + 20 + 60;  // Ethernet, IPv4 without options, TCP
constexpr size_t TAPCORD_GATHER_SEGMENTS_MAX = PLAT_TAP_PIECES_MAX - 1;

// One TCPv4 segment of a frame whose headers were checked.
struct tapcord_tcp_segment {
    const uint8_t* frame = nullptr;
    size_t head = 0;     // Ethernet, IP and TCP headers
    size_t payload = 0;  // bytes behind them
    uint16_t id = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
};

struct tapcord_gather {
    size_t count = 0;  // segments gathered
    size_t ip_total = 0;
    tapcord_tcp_segment first, last;
    // What tapcord_gather_finish builds: the write's header and pieces.
    plat_tap_meta meta{};
    uint8_t head[TAPCORD_GATHER_HEAD_MAX];
    plat_tap_piece pieces[PLAT_TAP_PIECES_MAX];
};

// Adds a frame to the run, or starts a run with it when none is open: false
// when it can neither continue the run nor start one (the run is then to be
// finished and the frame offered again, or written alone).
bool tapcord_gather_add(tapcord_gather* g, std::span<const uint8_t> frame);
// Closes the run: the number of pieces in g->pieces to write with g->meta,
// 0 when there was none. A run of one segment is its frame as it came.
size_t tapcord_gather_finish(tapcord_gather* g);
