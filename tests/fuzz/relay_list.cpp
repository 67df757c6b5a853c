// Feeds one type-8 payload to the relay-list parser, then builds the range
// lists and the table texts from whatever it took.
#include "relay/relays.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    relay_set set;
    relay_list_records(&set, data, size);
    range_list_build(&set);
    relay_find_target(&set, false, 0x8c807f0a, 80);
    relay_find_target(&set, true, 0xffffffff, 5000);
    relay_status_notice(&set);
    relay_table_separated(&set);
    return 0;
}
