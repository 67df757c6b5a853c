/*
 * Checks the length-prefixed frame stream: frames are encoded with a two-byte big-endian length,
 * then fed to tapcord_frame_reader in pieces of varied size. The reader is driven by reset, then
 * repeated space, commit and next calls, and finally midway to see whether a partial frame is
 * left. Complete streams must decode back to the same frames, and truncated ones must leave the
 * reader midway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tapcord/frame.h"

namespace {
using bytes = std::vector<uint8_t>;

// Byte i is seed + i, wrapping at 256, so frames with different seeds or lengths compare unequal.
bytes frame_of(size_t n, uint8_t seed) {
    bytes f(n);
    for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(seed + i);
    return f;
}

// Each frame is preceded by its size as a high byte, then a low byte.
bytes stream_of(const std::vector<bytes>& frames) {
    bytes s;
    for (const auto& f : frames) {
        s.push_back(static_cast<uint8_t>(f.size() >> 8));
        s.push_back(static_cast<uint8_t>(f.size()));
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

// Feeds the stream in pieces of at most `piece` bytes, as receives would
// deliver them, and collects the frames.
std::vector<bytes> read_all(const bytes& stream, size_t piece, bool* midway) {
    // The reader is held on the heap and reset before any bytes are written into it.
    auto r = std::make_unique<tapcord_frame_reader>();
    tapcord_reader_reset(r.get());
    std::vector<bytes> out;
    size_t at = 0;
    while (at < stream.size()) {
        auto space = tapcord_reader_space(r.get());
        // Copies no more than the reader's free space, the piece size or what remains of the
        // stream, so a large piece can still arrive in several copies.
        size_t n = std::min({space.size(), piece, stream.size() - at});
        std::copy_n(stream.begin() + static_cast<long>(at), n, space.begin());
        at += n;
        // After each commit, every complete frame is drained, which frees buffer space for the
        // next copy.
        tapcord_reader_commit(r.get(), n);
        std::span<const uint8_t> f;
        while (tapcord_reader_next(r.get(), &f)) out.emplace_back(f.begin(), f.end());
    }
    *midway = tapcord_reader_midway(r.get()) > 0;
    return out;
}

struct stream_case {
    const char* name;
    std::vector<bytes> frames;
};

// The cases cover empty frames, frames of the largest size and streams much longer than the
// reader's buffer.
const stream_case CASES[] = {
    {"one Ethernet frame", {frame_of(1514, 1)}},
    {"empty frame then a frame", {bytes{}, frame_of(60, 7)}},
    {"frames back to back", {frame_of(14, 2), frame_of(300, 3), frame_of(1, 4)}},
    {"longest frame", {frame_of(TAPCORD_FRAME_MAX, 9), frame_of(64, 5)}},
    // Whole frames and a longest one straddle the end of the reader's buffer.
    {"longest frames back to back",
     {frame_of(1000, 1), frame_of(TAPCORD_FRAME_MAX, 2), frame_of(TAPCORD_FRAME_MAX, 3), frame_of(TAPCORD_FRAME_MAX, 4)}},
    {"a stream many times the buffer", std::vector<bytes>(300, frame_of(1514, 6))},
};

TEST(TapcordFrame, ReadsEveryStreamWholeByteByByteAndSplitAnywhere) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        bytes stream = stream_of(c.frames);
        // The piece sizes are the whole stream, one, two and three bytes, one byte short of a
        // 1514-byte frame, and more than the largest frame.
        for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{1513}, size_t{70000}}) {
            // Starting from true shows that read_all really cleared the flag.
            bool midway = true;
            EXPECT_EQ(read_all(stream, piece, &midway), c.frames) << "pieces of " << piece;
            EXPECT_FALSE(midway);
        }
    }
}

TEST(TapcordFrame, AStreamCutShortLeavesTheReaderMidway) {
    bytes stream = stream_of({frame_of(100, 1)});
    // The cuts fall inside the header, right after it, mid-payload and one byte before the end,
    // and no frame may be returned for any of them.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{50}, stream.size() - 1}) {
        bool midway = false;
        bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        EXPECT_TRUE(read_all(part, part.size(), &midway).empty());
        EXPECT_TRUE(midway) << "cut at " << cut;
    }
}

TEST(TapcordFrame, HeaderIsTheBigEndianLength) {
    struct {
        size_t length;
        bool ok;
        uint8_t hi, lo;
    } const cases[] = {{1514, true, 0x05, 0xEA}, {0, true, 0, 0}, {0xffff, true, 0xff, 0xff}, {0x10000, false, 0, 0}};
    for (const auto& c : cases) {
        uint8_t out[2] = {0, 0};
        EXPECT_EQ(tapcord_header_put(out, c.length), c.ok) << c.length;
        EXPECT_EQ(out[0], c.hi);
        EXPECT_EQ(out[1], c.lo);
    }
}
}  // namespace
