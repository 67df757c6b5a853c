// Feeds a byte stream to tapcord's frame reader in receive-sized pieces. The
// first byte chooses the piece size; the rest is the stream. Every frame the
// reader completes must be exactly as long as the length in front of it, and
// the stream must reassemble from the frames it gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tapcord/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] ? data[0] : 1;
    data++;
    size--;
    static auto reader = std::make_unique<tapcord_frame_reader>();
    tapcord_reader_reset(reader.get());
    std::vector<uint8_t> rebuilt;
    size_t at = 0;
    while (at < size) {
        auto space = tapcord_reader_space(reader.get());
        if (space.empty()) std::abort();
        size_t n = space.size() < piece ? space.size() : piece;
        if (n > size - at) n = size - at;
        std::memcpy(space.data(), data + at, n);
        at += n;
        tapcord_reader_commit(reader.get(), n);
        std::span<const uint8_t> frame;
        while (tapcord_reader_next(reader.get(), &frame)) {
            uint8_t header[TAPCORD_HEADER_SIZE];
            if (!tapcord_header_put(header, frame.size())) std::abort();
            rebuilt.insert(rebuilt.end(), header, header + sizeof header);
            rebuilt.insert(rebuilt.end(), frame.begin(), frame.end());
        }
    }
    if (rebuilt.size() > size || !std::equal(rebuilt.begin(), rebuilt.end(), data)) std::abort();
    if ((tapcord_reader_midway(reader.get()) > 0) == (rebuilt.size() == size)) std::abort();
    return 0;
}
