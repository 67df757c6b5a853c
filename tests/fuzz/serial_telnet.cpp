// Feeds a peer's byte stream to the telnet/RFC 2217 receive side and the same
// bytes, as the port side's escape stream, to its parser, in pieces whose size
// the first byte chooses. Plain data (no 255) must reach the port unchanged;
// nothing may read or grow without bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/lsrmst.h"
#include "serial/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] ? data[0] : 1;
    data++;
    size--;
    serial_link link;
    link.modem_control = [](void*, uint32_t, uint32_t) {};
    TelnetProtocol p(&link, 0, 0);
    p.Reset();
    p.Start();
    lsrmst_parser parser;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = piece < size - at ? piece : size - at;
        p.NetToPort(data + at, static_cast<int>(n));
        lsrmst_parse(&parser, data + at, n, &p);
    }
    // Answers are one for one with the peer's commands, so what goes back is
    // bounded by the input (plus the offers and a settings burst per DO 44).
    if (static_cast<size_t>(p.to_port.size()) > size) std::abort();
    if (size > 0 && !std::memchr(data, 255, size)) {
        std::vector<uint8_t> got(static_cast<size_t>(p.to_port.size()));
        p.to_port.read(got.data(), static_cast<int>(got.size()));
        if (got.size() != size || std::memcmp(got.data(), data, size) != 0) std::abort();
    }
    return 0;
}
