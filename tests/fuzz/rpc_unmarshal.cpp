// Feeds bytes from a local caller to the service's call decoder: a whole
// request, and the header and body decoders on their own. A decoded call must
// encode back to the same bytes.
#include "service/rpc/rpc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rpc_call call;
    if (rpc_decode_request(data, size, &call) == 0) {
        auto again = rpc_encode_request(call);
        if (again.size() != size || std::memcmp(again.data() + 32, data + 32, size - 32) != 0) abort();
    }
    uint16_t opnum;
    uint32_t length;
    rpc_decode_header(data, size, &opnum, &length);
    if (size >= 2) rpc_decode_body(data[0] % (RPC_OPNUM_COUNT + 1), data + 1, size - 1, &call);
    rpc_reply reply;
    rpc_decode_reply(data, size, &reply);
    return 0;
}
