// The server link's key slot in the configuration store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/conf.h"
#include "crypto/aes.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// Each test gets a fresh temporary directory as the registry root, so a key stored by one test is
// never visible to the next.
class KeySlot : public ::testing::Test {
  protected:
    temp_dir dir;
    void SetUp() override {
        setenv("FL_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
        // The store is released before it is initialised again, so nothing read under an earlier
        // root carries over into this test.
        conf_release();
        conf_init(nullptr);
    }
    void TearDown() override {
        conf_release();
        // The hook is cleared here as well, so a test that fails before resetting it cannot leave
        // later tests suppressed.
        ks_zid_ckey_suppressed_hook = nullptr;
    }
};

int suppress() { return 1; }

}  // namespace

TEST_F(KeySlot, StoreThenGet) {
    uint8_t key[16], out[16] = {};
    for (int i = 0; i < 16; i++) key[i] = uint8_t(0xa0 + i);
    // With the slot empty, get returns 4. Only the third argument 2 returns the stored key; 1 and
    // 0 still give 4 after a store.
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);  // unset
    EXPECT_EQ(ks_zid_ckey_store(nullptr, key), 0);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 0);
    EXPECT_EQ(hex(out, 16), hex(key, 16));
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 1), 4);
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 0), 4);
}

TEST_F(KeySlot, FirstFourBytesZeroMeansUnset) {
    uint8_t key[16] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, out[16];
    ks_zid_ckey_store(nullptr, key);
    // Twelve non-zero bytes are not enough: a key whose first four bytes are zero reads back as
    // unset (4).
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);
}

TEST_F(KeySlot, SuppressedConnectionNeitherReadsNorWrites) {
    uint8_t key[16], out[16];
    memset(key, 0x11, 16);
    ks_zid_ckey_store(nullptr, key);
    ks_zid_ckey_suppressed_hook = suppress;
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 4);
    uint8_t other[16];
    memset(other, 0x22, 16);
    // While the hook returns non-zero, store still reports 0, but the earlier 0x11 key stays in
    // the slot, as the get after clearing the hook shows.
    EXPECT_EQ(ks_zid_ckey_store(nullptr, other), 0);
    ks_zid_ckey_suppressed_hook = nullptr;
    EXPECT_EQ(ks_zid_ckey_get(nullptr, out, 2), 0);
    EXPECT_EQ(hex(out, 16), hex(key, 16));
}
