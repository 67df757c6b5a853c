// The layer-2 supervisor with the real service and the real tapcord in a
// network namespace made for the test: the adapter is made and enabled
// through the service, tapcord joins it to a tapcord server on loopback, and
// clearing the list detaches it (its carrier goes) without killing it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

#include "serial/attach.h"
#include "service/rpc/rpc_client.h"
#include "svc_netns.h"
#include "tests/support/child_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tray_place.h"

namespace {

using namespace child_tools;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(L2Supervisor, AttachesTheServicesAdapterWithTapcordAndDetachesIt) {
    svc_netns ns;
    if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root and iproute2)";
    temp_dir dir;
    std::string run = dir / "run", bin = dir / "bin";
    mkdir(run.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    ASSERT_EQ(symlink(TAPCORD_BIN, (bin + "/tapcord").c_str()), 0);
    setenv("FL_RUN_DIR", run.c_str(), 1);
    setenv("FL_MACHINE_REGISTRY_ROOT", (dir / "machine").c_str(), 1);  // not the machine's store
    ns.in([&] {
        pid_t svc = spawn({FERNLOCKSVC}, dir / "svc.log");
        ASSERT_TRUE(wait_for([&] { return access((run + "/Fernlock").c_str(), F_OK) == 0; }));
        rpc_client client{run + "/Fernlock"}, holder{run + "/Fernlock"};
        ASSERT_TRUE(hold_tray_place(&holder, "@l2"));
        // The peer: a tapcord server on an adapter of its own.
        std::string peer_guid = l2_adapter_ensure(&client, "Fernlock L2 Adapter-9");
        ASSERT_FALSE(peer_guid.empty());
        pid_t server = spawn({TAPCORD_BIN, "-s", peer_guid}, dir / "server.log");

        attach_env env;
        std::vector<std::string> lines;
        env.log = [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
        env.log_ctx = &lines;
        env.program_folder = bin;
        env.adapter_ensure = l2_adapter_ensure;
        env.adapter_ctx = &client;
        attach_list l2(ATTACH_L2, env);
        attach_apply(&l2, "127.0.0.1:1200 2 [plant]");
        ASSERT_EQ(attach_count(&l2), 1u);
        std::string links = ns.ip({"-d", "link"});
        EXPECT_TRUE(has(links, "alias Fernlock L2 Adapter-2")) << links;
        // tapcord puts the carrier on while it runs.
        auto flags = [&] {
            std::string l = ns.ip({"-o", "link"});
            size_t a = l.find("alias Fernlock L2 Adapter-2");
            size_t start = a == std::string::npos ? std::string::npos : l.rfind('\n', a);
            return a == std::string::npos ? "" : l.substr(start == std::string::npos ? 0 : start + 1, a - start);
        };
        ASSERT_TRUE(wait_for([&] { return has(flags(), ",UP,LOWER_UP>"); })) << flags();

        attach_apply(&l2, "");
        // tapcord ended on its stop event, and the stopping copy too: the
        // supervisor killed neither.
        for (const std::string& l : lines) EXPECT_EQ(l.find("killed"), std::string::npos) << l;
        EXPECT_TRUE(has(flags(), ",UP>")) << flags();  // carrier off
        end(server);
        rpc_client_close(&holder);
        rpc_client_close(&client);
        end(svc);
    });
    unsetenv("FL_RUN_DIR");
    unsetenv("FL_MACHINE_REGISTRY_ROOT");
}

}  // namespace
