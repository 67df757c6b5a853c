/*
 * Writes libpcap capture files. pcap_open creates the file that pcap_file_name names and writes
 * the global header, pcap_write appends a record header and the frame bytes for each frame, and
 * pcap_close ends it. The header builders fill fixed-size spans through tapcord_writer.
 */
#include "tapcord/capture.h"

#include <ctime>

#include "tapcord/wire.h"

namespace {
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_LINK_ETHERNET = 1;
}  // namespace

std::string pcap_file_name(tapcord_clock::time_point start) {
    using namespace std::chrono;
    // The milliseconds are split into whole seconds for the UTC calendar fields and a remainder
    // for the suffix: 12345 ms gives second 12 and ".345".
    auto ms = duration_cast<milliseconds>(start.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "l2-%04u%02u%02u-%02u%02u%02u.%03u.pcap", unsigned(utc.tm_year + 1900),
                  unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour), unsigned(utc.tm_min),
                  unsigned(utc.tm_sec), unsigned(ms % 1000));
    return name;
}

void pcap_global_header(std::span<uint8_t, PCAP_GLOBAL_HEADER_SIZE> out) {
    tapcord_writer w{out};
    w.le32(PCAP_MAGIC);
    w.le16(PCAP_VERSION_MAJOR);
    w.le16(PCAP_VERSION_MINOR);
    w.le32(0);  // time-zone offset
    w.le32(0);  // timestamp accuracy
    w.le32(PCAP_SNAPLEN);
    w.le32(PCAP_LINK_ETHERNET);
}

void pcap_record_header(std::span<uint8_t, PCAP_RECORD_HEADER_SIZE> out, tapcord_clock::time_point when,
                        size_t length) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    // A frame longer than the snapshot length records only its first PCAP_SNAPLEN bytes, while its
    // real length still goes in the last field.
    size_t captured = length < PCAP_SNAPLEN ? length : PCAP_SNAPLEN;
    tapcord_writer w{out};
    // The timestamp is written as seconds and microseconds: 2500000 us becomes 2 and 500000.
    w.le32(static_cast<uint32_t>(us / 1000000));
    w.le32(static_cast<uint32_t>(us % 1000000));
    w.le32(static_cast<uint32_t>(captured));
    w.le32(static_cast<uint32_t>(length));
}

bool pcap_open(tapcord_capture* cap, tapcord_clock::time_point start) {
    cap->file = std::fopen(pcap_file_name(start).c_str(), "wb");
    if (!cap->file) return false;
    uint8_t header[PCAP_GLOBAL_HEADER_SIZE];
    pcap_global_header(header);
    std::fwrite(header, 1, sizeof header, cap->file);
    return true;
}

void pcap_write(tapcord_capture* cap, std::span<const uint8_t> frame) {
    if (!cap->file) return;
    uint8_t header[PCAP_RECORD_HEADER_SIZE];
    pcap_record_header(header, tapcord_clock::now(), frame.size());
    // This is the same clamp as in the record header, so the bytes written match the captured
    // length it states.
    size_t captured = frame.size() < PCAP_SNAPLEN ? frame.size() : PCAP_SNAPLEN;
    std::fwrite(header, 1, sizeof header, cap->file);
    std::fwrite(frame.data(), 1, captured, cap->file);
}

void pcap_close(tapcord_capture* cap) {
    if (cap->file) std::fclose(cap->file);
    // Cleared so that later writes do nothing and a second close is harmless.
    cap->file = nullptr;
}
