/*
 * Checks the errno-to-Winsock-number table and that the last error is kept separately for each
 * thread.
 */
#include "platform/errors.h"

#include <cerrno>
#include <thread>
#include <gtest/gtest.h>

TEST(PlatformErrors, MapsSocketErrnoToWinsockNumbers) {
    // EINPROGRESS maps to 10035 only while connecting and to 10036 otherwise; errno 0 stays 0.
    struct { int err; bool connecting; int want; } cases[] = {
        {EAGAIN, false, 10035}, {EINPROGRESS, true, 10035}, {EINPROGRESS, false, 10036},
        {ECONNREFUSED, false, 10061}, {ECONNRESET, false, 10054}, {EPIPE, false, 10054},
        {ETIMEDOUT, false, 10060}, {EINTR, false, 10004}, {EHOSTUNREACH, false, 10065},
        {EADDRINUSE, false, 10048}, {ENOTCONN, false, 10057}, {0, false, 0},
    };
    for (auto& c : cases) EXPECT_EQ(plat_error_from_errno(c.err, c.connecting), c.want) << c.err;
}

TEST(PlatformErrors, LastErrorIsPerThread) {
    plat_set_last_error(10061);
    int other = -1;
    // The new thread reads 0, not the 10061 set here, and this thread still reads 10061
    // afterwards.
    std::thread([&] { other = plat_last_error(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(plat_last_error(), 10061);
}
