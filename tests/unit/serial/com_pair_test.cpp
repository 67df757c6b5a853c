// The pair's number as the service recorded it, and when the service is asked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"
#include "serial/com_pair.h"
#include "tests/support/temp_dir.h"

namespace {

// Writes name as the PortName value under the key for pair 0, creating the key if needed. Each
// character is stored in two bytes, the ASCII byte followed by a zero, and a two-byte terminator
// ends the string.
void record(const std::string& name) {
    plat_reg_key* key = nullptr;
    char path[160];
    std::snprintf(path, sizeof path, COM_PAIR_KEY, 0);
    ASSERT_EQ(plat_reg_open(PLAT_HKLM, path, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key), 0);
    std::vector<uint8_t> wide;
    for (char c : name) wide.insert(wide.end(), {static_cast<uint8_t>(c), 0});
    wide.insert(wide.end(), {0, 0});
    ASSERT_EQ(plat_reg_set(key, "PortName", PLAT_REG_SZ, wide.data(), static_cast<uint32_t>(wide.size())), 0);
    plat_reg_close(key);
}

// Only a name of COM followed by a number in range gives a number: "COM", "COMx", an overlong
// number and another prefix all give 0.
TEST(ComPair, NumberComesFromTheRecordedNameAndTheServiceIsAskedOnlyForAChange) {
    temp_dir dir;
    // Set for the whole test and removed at its end, so later tests do not see it.
    setenv("FL_REGISTRY_ROOT", dir.path.c_str(), 1);
    const struct {
        const char* name;
        int n;
    } rows[] = {{"COM5", 5}, {"COM", 0}, {"COMx", 0}, {"COM999999", 0}, {"LPT1", 0}};
    for (auto& r : rows) {
        record(r.name);
        EXPECT_EQ(com_port_number(0), r.n) << r.name;
    }
    record("COM5");
    std::vector<std::string> errors;
    com_pair_ctx ctx;
    // The socket path names nothing in the temporary directory, so any call that reaches the
    // service fails.
    ctx.client.socket_path = dir / "no-service";
    ctx.error_ctx = &errors;
    ctx.error = [](void* c, const std::string& text) { static_cast<std::vector<std::string>*>(c)->push_back(text); };
    int downs = 0;
    ctx.service_down_ctx = &downs;
    ctx.service_down = [](void* c) { ++*static_cast<int*>(c); };
    // Asking for 0 or for the recorded 5 returns 5 without calling the service, so neither
    // callback fires.
    EXPECT_EQ(com_port_setup(&ctx, 0), 5);
    EXPECT_EQ(com_port_setup(&ctx, 5), 5);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(downs, 0);
    EXPECT_EQ(com_port_setup(&ctx, 6), 5);  // the service would be asked; none runs
    // The failed call still returns the recorded 5, and it reports the RPC error text once through
    // the error callback.
    EXPECT_EQ(errors, std::vector<std::string>{"Error while trying to reconfigure virtual COM port:\nThe RPC server is unavailable."});
    EXPECT_EQ(downs, 1);  // the one call that found no service
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace
