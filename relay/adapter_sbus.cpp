// S-Bus relays: write telegrams acknowledged locally.
#include "core/log.h"
#include "platform/clock.h"
#include "relay/adapters.h"
#include "relay/datapath.h"

namespace {

// Offsets into the telegram: a 32-bit length at 0, the sequence at 6 and 7, the attribute at 8 and
// the command at 10. The CRC covers the first 11 bytes.
constexpr size_t SBUS_SHORTEST = 15;
constexpr size_t SBUS_CRC_SPAN = 11;
constexpr size_t SBUS_SEQUENCE = 6;
constexpr size_t SBUS_ATTRIBUTE = 8;
constexpr size_t SBUS_COMMAND = 10;
constexpr uint8_t SBUS_ATTR_TELEGRAM = 0;
constexpr uint8_t SBUS_ATTR_ACK = 2;
constexpr uint32_t SBUS_ACK_LENGTH_FIELD = 13;
constexpr unsigned SBUS_TURNAROUND_MS = 7;

// Command codes that write to the device.
bool is_write(uint8_t command) { return (command >= 10 && command <= 15) || (command >= 35 && command <= 37); }

// The CCITT table form of the CRC, built once at compile time.
struct crc_table {
    uint16_t v[256];
    constexpr crc_table() : v() {
        for (int i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            // Each entry is the byte shifted into the top of a 16-bit register and run through
            // eight MSB-first steps of polynomial 0x1021.
            for (int b = 0; b < 8; b++) c = uint16_t(c & 0x8000 ? c << 1 ^ 0x1021 : c << 1);
            v[i] = c;
        }
    }
};
constexpr crc_table crc_ccitt;

}  // namespace

uint16_t sbus_crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    // The CRC starts from 0 and takes one table step per byte, with no final inversion.
    for (size_t i = 0; i < len; i++) crc = uint16_t(crc << 8 ^ crc_ccitt.v[(crc >> 8 ^ data[i]) & 0xff]);
    return crc;
}

bool sbus_local_ack(const uint8_t* data, size_t len, uint8_t ack[SBUS_ACK_LEN], bool verbose) {
    if (len < SBUS_SHORTEST) return false;
    wire_reader r(data, len);
    uint32_t length_field = uint32_t(r.be16()) << 16 | r.be16();
    r.skip(SBUS_SEQUENCE - 4);
    const uint8_t* seq = r.bytes(2);
    uint8_t attribute = r.u8();
    r.skip(SBUS_COMMAND - SBUS_ATTRIBUTE - 1);
    uint8_t command = r.u8();
    // An acknowledgement is due only for a write telegram whose length field exceeds 13, the
    // acknowledgement's own length.
    bool due = r.ok && attribute == SBUS_ATTR_TELEGRAM && is_write(command) && length_field > SBUS_ACK_LENGTH_FIELD;
    if (verbose) log_info("sbus %02x:%02x:%02x%02x%s", attribute, command, seq[0], seq[1], due ? " => local ack" : "");
    // With a null ack, the function only answers whether an acknowledgement is due.
    if (!due || !ack) return due;
    wire_writer w(ack, SBUS_ACK_LEN);
    w.be16(0);
    w.be16(uint16_t(SBUS_ACK_LENGTH_FIELD));
    w.u8(0);
    w.u8(0);
    w.bytes(seq, 2);
    w.u8(SBUS_ATTR_ACK);
    w.u8(0);
    w.u8(0);
    // The acknowledgement is 11 bytes ending in attribute 2 and echoing the sequence, followed by
    // a big-endian CRC over those bytes.
    w.be16(sbus_crc16(ack, SBUS_CRC_SPAN));
    return true;
}

int sbus_send_local_ack(zez_state* z, const uint8_t* data, size_t len, const stack_addr& src, const stack_addr& dst,
                        bool verbose) {
    uint8_t ack[SBUS_ACK_LEN];
    if (!sbus_local_ack(data, len, ack, false)) return 0;
    // The answer comes when the device's own would.
    plat_sleep_ms(SBUS_TURNAROUND_MS);
    // Source and destination are swapped so the acknowledgement goes back to the sender. It
    // returns 0 when no acknowledgement is due.
    return lan_send_udp(z, dst, src, ack, sizeof ack, verbose);
}
