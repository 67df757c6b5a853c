#include "service/rpc/adapter_open.h"

#include <vector>

#include "platform/errors.h"
#include "platform/local_socket.h"
#include "platform/netlink.h"
#include "platform/sysinfo.h"
#include "platform/tap.h"
#include "service/rpc/rpc_client.h"

namespace {

// What the service's "open" answers, besides 0 with the descriptor.
constexpr int32_t NO_SUCH_COMMAND = 87;  // an older service
constexpr int32_t REFUSED = 5;
constexpr int32_t NOT_FOUND = 1168;
constexpr int32_t NO_SUCH_INTERFACE = 2;
constexpr int32_t DISABLED = 995;  // the interface is down

// One "open" call on a connection of its own, closed at once, so that it
// holds none of the service's workers afterwards.
struct answer {
    int32_t status;
    bool result;  // the procedure answered (not a fault, not an exception)
};
answer ask(const std::string& socket_path, const std::string& name, bool offload, int* fd) {
    rpc_client client{socket_path};
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    call.argv = {{true, "tapmgr"}, {true, "open"}, {true, name}};
    if (offload) call.argv.push_back({true, "offload"});
    rpc_reply reply{};
    int32_t rc = rpc_client_call_passed(&client, call, &reply, fd);
    rpc_client_close(&client);
    if (rc != RPC_OK) return {rc, false};
    if (reply.kind != RPC_REPLY_RESULT) return {reply.value, false};
    return {reply.value, true};
}

// Why the device is opened here, when the service was asked: it does not
// run, or it cannot hand adapters over; "" for root, who may open it anyway.
std::string service_state(const answer& a) {
    if (!a.result && a.status == RPC_S_SERVER_UNAVAILABLE)
        return "the Fernlock service is not running (start FernlockSvc)";
    if (a.result && a.status == NO_SUCH_COMMAND)
        return "the Fernlock service cannot hand adapters over (an older version: update Fernlock)";
    return "";
}

std::string gone(const char* ifname) { return "the adapter " + std::string(ifname) + " is gone: restart Fernlock"; }

std::string local_failure(int err, const char* ifname, const std::string& service) {
    std::string about = service.empty() ? "" : service + ", and ";
    if (err == DISABLED) return "the adapter " + std::string(ifname) + " is disabled";
    if (err == NO_SUCH_INTERFACE) return gone(ifname);
    if (err == WSAEACCES) return about + "/dev/net/tun may not be opened by this user";
    return about + "/dev/net/tun cannot be opened (error " + std::to_string(err) + ")";
}

std::string service_failure(const answer& a, const std::string& name) {
    if (!a.result && a.status == RPC_FAULT_ACCESS_DENIED)
        return "this user may not use the Fernlock service: add the user to the group fernlock";
    if (!a.result) return "the Fernlock service did not answer (error " + std::to_string(a.status) + ")";
    if (a.status == REFUSED)
        return "the Fernlock service refused the adapter '" + name +
               "': it hands adapters only to the user whose Fernlock runs, each its own (its journal says which "
               "it was)";
    if (a.status == NOT_FOUND) return "the Fernlock service finds no adapter '" + name + "' of this user's";
    if (a.status == DISABLED) return "the adapter '" + name + "' is disabled";
    return "the Fernlock service could not open the adapter '" + name + "' (error " + std::to_string(a.status) + ")";
}

// Whether the answer ends the asking: anything but a device that would not
// take the offloads, which is asked for again without them.
bool final_answer(const answer& a) {
    return !a.result || a.status == 0 || a.status == REFUSED || a.status == NOT_FOUND || a.status == DISABLED ||
           a.status == NO_SUCH_INTERFACE || a.status == NO_SUCH_COMMAND;
}

}  // namespace

int rpc_adapter_open(const std::string& socket_path, const char* ifname, bool* offload, int* err, std::string* why) {
    plat_link_info link;
    if (plat_link_get(ifname, &link) != 0) {
        *err = NO_SUCH_INTERFACE;
        *why = gone(ifname);
        return -1;
    }
    answer a{RPC_S_SERVER_UNAVAILABLE, false};
    bool asked = !link.alias.empty();
    std::vector<bool> tries = {*offload, false};
    if (!*offload) tries.pop_back();
    for (size_t i = 0; asked && i < tries.size(); i++) {
        int fd = -1;
        a = ask(socket_path, link.alias, tries[i], &fd);
        if (a.result && a.status == 0) {
            if (plat_tap_descriptor_is(fd, ifname, tries[i])) {
                *offload = tries[i];
                return fd;
            }
            plat_tap_close(fd);
            *err = REFUSED;
            *why = fd < 0 ? "the Fernlock service handed no descriptor over"
                          : "the Fernlock service handed over a descriptor of another device";
            return -1;
        }
        if (final_answer(a)) break;
    }
    // Root may open the device itself: its own tools hold no tray's place.
    std::string service = asked ? service_state(a) : "";
    if (asked && service.empty() && !plat_is_root()) {
        *err = a.status;
        *why = service_failure(a, link.alias);
        return -1;
    }
    int fd = plat_tap_open_with(ifname, offload, err);
    if (fd < 0) *why = local_failure(*err, ifname, service);
    return fd;
}
