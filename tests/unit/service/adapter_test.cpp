/*
 * Checks the adapter command handler, GUID text helpers and kernel error mapping. Commands run
 * through tapmgr_capture, which returns the exit code and the captured output; argument errors
 * give 87 and an unknown adapter 1168. GUIDs must round-trip through text, and any malformed text
 * gives the all-zero GUID.
 */
#include "service/adapter.h"
#include "service/route.h"
#include "tests/integration/service/tapmgr_capture.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Every case runs as the same caller, so "open a" fails on descriptor passing rather than on the
// adapter.
command_result tapmgr(std::vector<const char*> args) { return tapmgr_capture(std::move(args), -1, false); }
}  // namespace

TEST(AdapterCommands, ArgumentsAreCheckedBeforeAnythingIsTouched) {
    // No arguments, or only the program name, prints the command list with code 0.
    const char* const SUPPORTED =
        "Supported commands:\nlist, create, remove, enable, disable, bcmasq, address, flushdns, server, hold, holder, open";
    struct {
        std::vector<const char*> args;
        int rc;
        const char* out;
    } cases[] = {
        {{"tapmgr"}, 0, SUPPORTED},
        {{}, 0, SUPPORTED},
        {{"tapmgr", "Create", "x"}, 87, "Invalid command 'Create'"},
        {{"tapmgr", "create"}, 87, "Adapter name required"},
        {{"tapmgr", "create", "a", "b"}, 87, "Adapter name required"},
        {{"tapmgr", "remove"}, 87, "Adapter name required"},
        {{"tapmgr", "enable", "a", "b"}, 87, "Adapter name required"},
        {{"tapmgr", "disable"}, 87, "Adapter name required"},
        {{"tapmgr", "bcmasq", "a"}, 87, "Adapter name and IP address required"},
        {{"tapmgr", "address", "a", "10.1.1.1"}, 87, "Adapter name, IP address and mask required"},
        {{"tapmgr", "open"}, 87, "Adapter name (and offload) required"},
        {{"tapmgr", "open", "a", "gso"}, 87, "Adapter name (and offload) required"},
        {{"tapmgr", "open", "a", "offload", "b"}, 87, "Adapter name (and offload) required"},
        // A caller with no connection can be passed no descriptor.
        {{"tapmgr", "open", "a"}, 87, "No descriptor can be passed to this caller"},
        {{"tapmgr", "remove", "fl no such adapter"}, 1168, "Adapter 'fl no such adapter' not found"},
        {{"tapmgr", "bcmasq", "fl no such adapter", "1.2.3.4"}, 1168, "Adapter 'fl no such adapter' not found"},
    };
    // Wrong argument counts fail with 87 before any adapter is looked up; only well-formed
    // commands reach the lookup that gives 1168.
    for (auto& c : cases) {
        auto r = tapmgr(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(AdapterGuids, TextFormsRoundTripAndBadTextsGiveZero) {
    struct {
        const char* text;
        const char* back;  // nullptr: all zero
    } cases[] = {
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789AB}", "{6b2f0c4e-1a2b-4c3d-9e8f-0123456789ab}"},
        {"{00000000-0000-0000-0000-000000000001}", "{00000000-0000-0000-0000-000000000001}"},
        {"6B2F0C4E-1A2B-4C3D-9E8F-0123456789AB", nullptr},    // no braces
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789AB}x", nullptr},  // trailing text
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789A}", nullptr},   // a digit short
        {"{6B2F0C4E1A2B-4C3D-9E8F-0123456789AB}", nullptr},
        {"{6B2F0C4E-1A2B-4C3D-9E8F-0123456789-B}", nullptr},
        {"{+B2F0C4E-1A2B-4C3D-9E8F-0123456789AB}", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        // 39 bytes hold the 38 characters of a braced GUID plus the terminating null.
        char out[39];
        guid_to_string(guid_from_string(c.text), out);
        // Output is always lower case; braces, exact length, dashes and hex digits are all
        // required, or the result is zero.
        EXPECT_STREQ(out, c.back ? c.back : "{00000000-0000-0000-0000-000000000000}") << c.text;
    }
    fl_guid g;
    // "fl" followed by 13 lower-case hex digits fills the GUID from its start, the rest staying
    // zero: "0123456789abc" gives {01234567-89ab-c000-...}.
    EXPECT_TRUE(adapter_guid_of_ifname("fl0123456789abc", &g));
    char out[39];
    EXPECT_EQ(std::string(guid_to_string(g, out)), "{01234567-89ab-c000-0000-000000000000}");
    // Rejected are 12 digits, upper-case hex, another prefix and a non-hex 'g'.
    for (const char* name : {"fl0123456789ab", "fl0123456789ABC", "xx0123456789abc", "fl0123456789abg"})
        EXPECT_FALSE(adapter_guid_of_ifname(name, &g)) << name;
}

TEST(RouteStatus, KernelErrorsMapToTheRouteStatuses) {
    struct {
        int err;
        int status;
    } cases[] = {{0, 0},        {EEXIST, 5010}, {ESRCH, 1168},       {ENODEV, 1168},
                 {EINVAL, 87},  {EPERM, 5},     {ENETUNREACH, 1231}, {EMSGSIZE, 1627}};
    // Success maps to 0; both ESRCH and ENODEV give the not-found status 1168.
    for (auto& c : cases) EXPECT_EQ(route_status_from_errno(c.err), c.status) << c.err;
}
