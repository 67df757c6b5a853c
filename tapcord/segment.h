// What the kernel would have put on a wire, from a frame read off a TAP with
// offloads: a TCPv4 segment of up to 64 KiB is cut at its gso_size into the
// segments a wire would carry, and a partial checksum is completed. Reading
// the adapter this way takes one read a burst instead of one a frame, while
// the peer sees exactly the frames it would have seen.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tap.h"

// The frames of one read, each behind its 2-byte big-endian length (the
// stream's framing), written to out: the bytes written, 0 when they do not
// fit, or -1 when the frame cannot be cut (malformed, or a kind of
// segmentation that is not switched on).
long tapcord_segment(const plat_tap_meta& meta, std::span<uint8_t> frame, std::span<uint8_t> out);

// The one's-complement sum of 16-bit big-endian words (RFC 1071) of n bytes,
// added to sum and left unfolded; an odd last byte counts as its word's high
// half.
uint64_t tapcord_sum(const uint8_t* p, size_t n, uint64_t sum = 0);
// A sum folded to 16 bits and complemented: the checksum field's value, 0
// when summed over a checksum that is right.
uint16_t tapcord_fold(uint64_t sum);
