/*
 * Checks the pcap naming and header helpers against one fixed instant. WHEN is 1709211845 seconds
 * plus 67089 microseconds, so it drives the expected file name, the expected timestamp fields and,
 * through its milliseconds, the ".067" suffix.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tapcord/capture.h"

namespace {
// 2024-02-29 13:04:05.067089 UTC
const tapcord_clock::time_point WHEN{std::chrono::microseconds(1709211845067089LL)};

TEST(TapcordCapture, FileNameIsTheStartInUtcWithMilliseconds) {
    EXPECT_EQ(pcap_file_name(WHEN), "l2-20240229-130405.067.pcap");
}

TEST(TapcordCapture, GlobalHeaderIsLittleEndianEthernet) {
    uint8_t h[PCAP_GLOBAL_HEADER_SIZE];
    pcap_global_header(h);
    // The expected bytes are a little-endian pcap global header: the magic number, version 2.4, a
    // zero zone and accuracy, snapshot length 65535 and link type 1.
    const std::vector<uint8_t> want = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(h, h + sizeof h), want);
}

TEST(TapcordCapture, RecordHeaderCutsTheCapturedLengthAtTheSnapshotLength) {
    struct {
        size_t length;
        uint32_t captured;
    } const cases[] = {{60, 60}, {0xffff, 0xffff}, {70000, 0xffff}};
    for (const auto& c : cases) {
        uint8_t h[PCAP_RECORD_HEADER_SIZE];
        pcap_record_header(h, WHEN, c.length);
        // Reads the four record fields in order: seconds, microseconds, captured length and
        // original length.
        auto le32 = [&](size_t at) { return uint32_t(h[at] | h[at + 1] << 8 | h[at + 2] << 16 | uint32_t(h[at + 3]) << 24); };
        EXPECT_EQ(le32(0), 1709211845u);
        EXPECT_EQ(le32(4), 67089u);
        EXPECT_EQ(le32(8), c.captured);
        EXPECT_EQ(le32(12), c.length);
    }
}
}  // namespace
