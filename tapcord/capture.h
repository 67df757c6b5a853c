// Capture files: one libpcap file per forwarding run, in the current folder,
// named "l2-YYYYMMDD-HHMMSS.mmm.pcap" after the run's start (UTC), holding
// every frame that crosses in either direction as Ethernet (link type 1),
// little-endian, snapshot length 65535. A file that could not be created
// makes every write do nothing.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

using tapcord_clock = std::chrono::system_clock;

constexpr size_t PCAP_GLOBAL_HEADER_SIZE = 24;
constexpr size_t PCAP_RECORD_HEADER_SIZE = 16;
constexpr uint32_t PCAP_SNAPLEN = 0xffff;

struct tapcord_capture {
    std::FILE* file = nullptr;
};

std::string pcap_file_name(tapcord_clock::time_point start);
void pcap_global_header(std::span<uint8_t, PCAP_GLOBAL_HEADER_SIZE> out);
void pcap_record_header(std::span<uint8_t, PCAP_RECORD_HEADER_SIZE> out, tapcord_clock::time_point when,
                        size_t length);

// false when the file could not be created.
bool pcap_open(tapcord_capture* cap, tapcord_clock::time_point start);
void pcap_write(tapcord_capture* cap, std::span<const uint8_t> frame);
void pcap_close(tapcord_capture* cap);
