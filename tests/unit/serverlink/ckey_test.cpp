// The server link's key slot in the configuration store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conf.h"
#include "serverlink/agent.h"
#include "serverlink/ckey.h"
#include "serverlink/zid.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test gets its own temporary directory, and the configuration store is rooted inside it, so
// a key stored by one test is never seen by another.
class KeySlot : public ::testing::Test {
  protected:
    temp_dir dir;
    void SetUp() override {
        // The registry root must be set before conf_init runs, and conf_release first drops any
        // store left open by an earlier test.
        setenv("FL_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
        conf_release();
        conf_init(nullptr);
    }
    void TearDown() override {
        conf_release();
        // Removing the hook table keeps a suppression hook installed by one test from reaching the
        // next.
        serverlink_install(nullptr);
    }
};

// Any nonzero answer from the ckey_suppressed hook turns suppression on.
int suppress() { return 1; }

// Shows bytes as lowercase hex, so a failed comparison prints readable keys; for example, 0xa5
// becomes "a5".
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void install_suppression(bool on) {
    // Value-initialising the table leaves every other hook null, so only ckey_suppressed is in
    // play.
    ks_zid_hook_table h{};
    h.ckey_suppressed = on ? suppress : nullptr;
    serverlink_install(&h);
}

}  // namespace

TEST_F(KeySlot, StoreThenGet) {
    uint8_t key[16], out[16] = {};
    for (int i = 0; i < 16; i++) key[i] = uint8_t(0xa0 + i);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);  // unset
    EXPECT_EQ(ks_zid_ckey_store(nullptr, key), 0);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 0);
    EXPECT_EQ(hex(out, 16), hex(key, 16));
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 1), 4);
}

TEST_F(KeySlot, FirstFourBytesZeroMeansUnset) {
    // The last twelve bytes are nonzero, but the zero first four bytes alone make the slot read as
    // unset.
    uint8_t key[16] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, out[16];
    ks_zid_ckey_store(nullptr, key);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);
}

TEST_F(KeySlot, SuppressedConnectionNeitherReadsNorWrites) {
    uint8_t key[16], out[16];
    memset(key, 0x11, 16);
    ks_zid_ckey_store(nullptr, key);
    install_suppression(true);
    // While suppressed, get reports unset and store still returns 0, yet the 0x22 key is never
    // written: the 0x11 key reads back once the hook is removed.
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);
    uint8_t other[16];
    memset(other, 0x22, 16);
    EXPECT_EQ(ks_zid_ckey_store(nullptr, other), 0);
    install_suppression(false);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 0);
    EXPECT_EQ(hex(out, 16), hex(key, 16));
}

// Mode 0: the built-in key from the identity's stored bytes and key byte
// (0xA5 when the byte is 0), whatever the stored slot holds.
TEST_F(KeySlot, BuiltInKeyComesFromTheIdentity) {
    ks_agent_identity id{};
    for (int i = 0; i < 16; i++) id.key[i] = uint8_t(i);
    struct row {
        uint8_t key_byte;
        uint8_t used;
    } rows[] = {{0, 0xA5}, {0x01, 0x01}, {0xFF, 0xFF}};
    for (const row& r : rows) {
        id.key_byte = r.key_byte;
        uint8_t out[16], want[16];
        // With the 0xA5 fallback, byte 1 is 1 ^ (0xA5 + 0x3B) = 1 ^ 0xE0 = 0xE1.
        for (int i = 0; i < 16; i++) want[i] = uint8_t(i ^ uint8_t(r.used + 0x3B * i));
        EXPECT_EQ(ks_zid_ckey_get(&id, out, 0), 0);
        EXPECT_EQ(hex(out, 16), hex(want, 16)) << int(r.key_byte);
    }
    uint8_t out[16];
    // Mode 0 needs an identity block and fails with 4 without one, even though it ignores the
    // slot.
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 0), 4);  // no identity block
    EXPECT_EQ(ks_zid_ckey_get(&id, out, 2), 4);      // the stored slot is still unset
}
