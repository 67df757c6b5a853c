// The server link's record-protection key in the configuration store.
#include <cstring>

#include "core/conf.h"
#include "crypto/aes.h"
#include "crypto/impl.h"

int (*ks_zid_ckey_suppressed_hook)() = nullptr;

namespace {
bool suppressed() { return ks_zid_ckey_suppressed_hook && ks_zid_ckey_suppressed_hook(); }
}  // namespace

// Returns 0 with the first 16 stored bytes in out, else 4: for a mode other than 2, while the hook
// reports suppression, for a stored size outside 16..64, or when the first four bytes are all zero
// (out is still filled then).
int ks_zid_ckey_get(const void*, uint8_t out[16], int mode) {
    if (mode != 2 || suppressed()) return 4;
    uint8_t value[64] = {};
    size_t size = conf_table[CONF_CKEY].size;
    // The size bound keeps conf_get_copy inside the 64-byte buffer.
    if (size < 16 || size > sizeof value) return 4;
    conf_get_copy(CONF_CKEY, value);
    memcpy(out, value, 16);
    bool set = value[0] | value[1] | value[2] | value[3];
    secure_zero(value, sizeof value);
    return set ? 0 : 4;
}

// While suppressed nothing is stored, yet 0 is still returned.
int ks_zid_ckey_store(const void*, const uint8_t key[16]) {
    if (!suppressed()) conf_set_typed(0, CONF_CKEY, key, 16);
    return 0;
}
