// An activation on the link: the browser's choice goes to the server, the
// server's answer starts the driver with the device name its session
// request will carry.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/port.h"
#include "link_env.h"
#include "link_pair.h"
#include "platform/wait.h"
#include "serverlink/activation.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

std::mutex started_mu;
std::string started_name;  // the device name the last driver started with

void name_body(ks_driver_args* s) {
    {
        std::lock_guard<std::mutex> g(started_mu);
        started_name = s->activation.device_name;
    }
    ks_driver_started(s, true);
    plat_wait_one(s->stop_event, -1);
}

class Activation : public LinkEnv {
 protected:
    std::unique_ptr<LinkPair> lp;
    void SetUp() override {
        LinkEnv::SetUp();
        path_set_status_dir(dir.path.c_str(), ".", 0);
        lp = std::make_unique<LinkPair>();
        ASSERT_TRUE(agent(lp->c));
        ks_activation_set_driver(name_body);
    }
    void TearDown() override {
        zez_driver_stop(true);
        lp.reset();
        LinkEnv::TearDown();
    }
    // The server's answer naming device 4711.
    static Bytes accepted() {
        Bytes p = {0, 0, 0, 0, 2, 'o', 'k', 5, 'p', 'l', 'c', '-', '7', 0, 0, 4, '4', '7', '1', '1', 1, 's'};
        return p;
    }
};

// The device name of the session request: "path :: name" while both fit in
// 128 bytes, else the path from one of its dots on behind "..", else the
// name alone.
TEST_F(Activation, TheDeviceNameIsThePathAndNameAsFarAsTheyFit) {
    const std::string tail = ".line-" + std::string(30, 'y');
    const std::string no_dots(140, 'x');
    const std::string long_name(124, 'n');
    const struct {
        const char* what;
        std::string path, name, sent;
    } rows[] = {
        {"both fit", "site.hall", "plc-7", "site.hall :: plc-7"},
        {"path cut at a dot", std::string(100, 'x') + ".hall" + tail, "plc-7", "...hall" + tail + " :: plc-7"},
        {"no dot near the end", "site." + no_dots, "plc-7", "plc-7"},
        {"the name alone fills it", "site.hall", long_name, long_name},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ks_activation_request req;
        req.device_id = 0x4711;
        req.account = "alice";
        req.device_path = row.path;
        req.device_name = row.name;
        ASSERT_EQ(zez_activate_device(req), 0);
        auto request = lp->next();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->op, 22);
        lp->send(Msg{22, 0, 7, 0, 0, accepted()});
        EXPECT_EQ(lp->read(), 0);
        ASSERT_TRUE(zez_driver_running());
        {
            std::lock_guard<std::mutex> g(started_mu);
            EXPECT_EQ(started_name, row.sent);
            EXPECT_LT(started_name.size(), 128u);
        }
        EXPECT_EQ(zez_driver_stop(true), 1);
    }
}

}  // namespace
