// Feeds S-Bus datagrams to the local-acknowledgement check; an answer must
// carry a CRC that matches its own first 11 bytes.
#include <cstdlib>

#include "relay/adapters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t ack[SBUS_ACK_LEN];
    if (!sbus_local_ack(data, size, ack, true)) return 0;
    uint16_t crc = sbus_crc16(ack, 11);
    if (ack[11] != uint8_t(crc >> 8) || ack[12] != uint8_t(crc)) abort();
    return 0;
}
