// The tray's own way out stays on the host's path: the Keystead server is
// reached at an address of the namespace (not loopback); the tray tells the
// service that address once its link is up, a site's relay onto it is
// refused by the tray, and the service refuses anyone's route that would
// take it into an adapter.
#include <arpa/inet.h>

#include "main_road.h"
#include "service/rpc/rpc_client.h"

namespace {
constexpr char SERVER[] = "198.51.100.20";
}

TEST_F(MainRoad, TheServerInUseIsNeverRoutedIntoAnAdapter) {
    for (std::vector<std::string> cmd : {std::vector<std::string>{"link", "add", "srv0", "type", "veth", "peer", "name", "srv1"},
                                         {"addr", "add", std::string(SERVER) + "/32", "dev", "srv0"},
                                         {"link", "set", "srv1", "up"},
                                         {"link", "set", "srv0", "up"}}) {
        int rc = 0;
        ns.ip(cmd, &rc);
        ASSERT_EQ(rc, 0) << cmd[0];
    }
    server_host = SERVER;
    // The site offers its subnet that holds the server.
    extra_sim_args = {"--listen", SERVER, "--relay", std::string("198.51.100.0/24:80=") + DEVICE_PORT};
    ASSERT_NO_FATAL_FAILURE(tray_with_lease());
    pid_t portal = start_portal({"V1;portal.1.18300;" + server_host + ":" + SIM_PORT + ";1a2b=>S",
                                 "C1;" + params("4711") + "=>Se", "=>L", "!connected"});
    ASSERT_TRUE(at_gate("connected")) << slurp(dir + "/portal.out") << tray_log();
    std::string told = std::string("Keystead server addresses in use for uid 0: ") + SERVER + "\n";
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/service.log").find(told) != std::string::npos; }, 20000))
        << slurp(dir + "/service.log");
    // The site's relay onto the server's own address is the tray's to refuse
    // (its log, as the console's Log page shows it).
    auto console_log = [&] {
        return in_ns(std::string("curl -s http://127.0.0.1:") + WEB_PORT + "/cgi-bin/cgi_log?log=sys");
    };
    EXPECT_TRUE(eventually([&] {
        return console_log().find(std::string(" 198.51.100.0/24 refused: it holds the Keystead server's address ") +
                                  SERVER + " in use") != std::string::npos;
    })) << console_log();
    EXPECT_EQ(our_routes().find("198.51.100."), std::string::npos) << our_routes();
    // Anyone's route over it, through the tray's adapter, is the service's.
    int index = std::atoi(ns.ip({"-o", "link", "show", "dev", adapter()}).c_str());
    rpc_client client;
    client.socket_path = socket_path;
    rpc_call route;
    route.opnum = RPC_CREATE_IP_FORWARD_ENTRY;
    route.row = {inet_addr("198.51.100.0"), inet_addr("255.255.255.0"), 0, inet_addr("10.127.128.129"),
                 static_cast<uint32_t>(index), 4, 3, 0, 0, 1, ~0u, ~0u, ~0u, ~0u};
    rpc_reply r{};
    ASSERT_EQ(rpc_client_call(&client, route, &r), 0);
    EXPECT_EQ(r.value, 5);
    EXPECT_NE(slurp(dir + "/service.log").find(std::string("it holds the Keystead server's address ") + SERVER),
              std::string::npos)
        << slurp(dir + "/service.log");
    rpc_client_close(&client);
    // The device's page still crosses the TAP.
    EXPECT_TRUE(device_page_arrives(RELAYS[1]));
    open_gate("connected");
    EXPECT_EQ(wait_exit(portal, 60000), 0);
    std::erase(pids, portal);
}
