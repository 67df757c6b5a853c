/*
 * Checks how an address operand splits into host and port, and that TCP_NODELAY is set only on the
 * first socket after tapcord_nodelay_forget clears the record of one.
 */
#include <gtest/gtest.h>

#include <string>

#include "tapcord/tapcord_network.h"

namespace {
// Traced: "::1" splits at its first colon, leaving an empty host and ":1" as the port; a
// 70-character host keeps 63 characters, and the port falls back to 1200.
TEST(TapcordNetwork, TargetSplitsAtTheFirstColonWithPort1200ByDefault) {
    const std::string long_host(70, 'h');
    struct {
        std::string operand, host, port;
    } const cases[] = {
        {"192.0.2.2", "192.0.2.2", "1200"},
        {"192.0.2.2:5000", "192.0.2.2", "5000"},
        {"peer.example:", "peer.example", ""},
        {"::1", "", ":1"},
        {long_host, std::string(63, 'h'), "1200"},
    };
    for (const auto& c : cases) {
        tapcord_target t = tapcord_split_target(c.operand.c_str());
        EXPECT_EQ(t.host, c.host) << c.operand;
        EXPECT_EQ(t.port, c.port) << c.operand;
    }
}

int nodelay_of(plat_socket_t s) {
    int v = -1;
    int len = sizeof v;
    plat_getsockopt(s, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &v, &len);
    return v;
}

TEST(TapcordNetwork, NodelayIsSetOnlyOnTheFirstSocketOfTheProcess) {
    tapcord_nodelay_forget();
    plat_socket_t first = plat_socket(AF_INET, SOCK_STREAM, 0);
    plat_socket_t second = plat_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(tapcord_set_nodelay(first), 0);
    // The second socket still reports 0: the call succeeds even though it leaves the option off.
    EXPECT_EQ(tapcord_set_nodelay(second), 0);
    EXPECT_NE(nodelay_of(first), 0);
    EXPECT_EQ(nodelay_of(second), 0);
    plat_closesocket(first);
    plat_closesocket(second);
}
}  // namespace
