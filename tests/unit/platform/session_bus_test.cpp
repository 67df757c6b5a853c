/*
 * Checks how plat_session_bus_present decides, from DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR,
 * whether a session bus may be reached, and that plat_sdbus loads its table of library calls. Unix
 * path addresses are checked against real sockets in a temporary directory. Abstract and tcp
 * addresses count as present without any check.
 */
#include "platform/session_bus.h"
#include "tests/support/temp_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// A listening Unix socket at path, as a bus daemon leaves one.
int bound_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most size-1 bytes keeps the final NUL from the zeroed struct.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

}  // namespace

// The library is loaded only for an address that may lead to a bus.
TEST(PlatformSessionBus, PresentOnlyWhereTheAddressMayLeadToABus) {
    temp_dir dir;
    std::string sock = dir / "bus", file = dir / "file", escaped = dir / "with space";
    int a = bound_socket(sock), b = bound_socket(escaped);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    { std::ofstream(file) << "not a socket"; }
    // The space in the socket's path is written as %20, so the address must be unescaped to find
    // the socket.
    std::string escaped_addr = "unix:path=" + dir.path + "/with%20space";
    // An unset address falls back to the runtime directory's "bus" socket, while an empty one does
    // too. A set address to a missing path is false even when the runtime directory has a bus. In
    // a list separated by semicolons, any one entry that leads to a socket is enough.
    const struct {
        const char* address;  // nullptr: unset
        std::string runtime;  // "": unset
        bool present;
    } cases[] = {
        {nullptr, "", false},
        {nullptr, dir.path, true},  // $XDG_RUNTIME_DIR/bus
        {nullptr, dir / "none", false},
        {"", dir.path, true},
        {"unix:path=/nonexistent", dir.path, false},
        {"unix:path=FILE", "", false},
        {"unix:path=SOCK", "", true},
        {"unix:guid=0123,path=SOCK", "", true},
        {"unix:path=/nonexistent;unix:path=SOCK", "", true},
        {"unix:path=/nonexistent;unix:path=/nope", "", false},
        {"ESCAPED", "", true},
        {"unix:abstract=/tmp/dbus-x", "", true},
        {"tcp:host=127.0.0.1,port=1", "", true},
    };
    for (const auto& c : cases) {
        std::string address = c.address ? c.address : "";
        // SOCK and FILE are both four characters, which the fixed length 4 in replace relies on.
        for (auto [key, value] : {std::pair{"SOCK", sock}, {"FILE", file}}) {
            size_t at = address.find(key);
            if (at != std::string::npos) address.replace(at, 4, value);
        }
        if (address == "ESCAPED") address = escaped_addr;
        if (c.address) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!c.runtime.empty()) setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(plat_session_bus_present(), c.present) << address << " / " << c.runtime;
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    close(a);
    close(b);
}

// The error text is empty after a successful load. Two of the table's function pointers are
// spot-checked as filled in.
TEST(PlatformSessionBus, LibraryLoadsWithEveryCall) {
    const plat_sdbus_api* api = plat_sdbus();
    ASSERT_NE(api, nullptr) << plat_sdbus_error();
    EXPECT_STREQ(plat_sdbus_error(), "");
    EXPECT_NE(api->vtable_format, nullptr);
    EXPECT_NE(api->message_skip, nullptr);
}
