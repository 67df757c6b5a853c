/*
 * Creates a uniquely named network namespace with the ip tool, brings its loopback up, and deletes
 * it in the destructor. Every command goes through run, which builds a null-terminated argv for
 * plat_process_run with a 30-second limit. ip and the route helpers prefix each command with -n
 * and the name, while enter and in move a thread into the namespace through its file under
 * /run/netns.
 */
#include "svc_netns.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/process.h"
#include "service/rpc/route_row.h"

namespace {
std::atomic<int> counter{0};

int run(std::vector<std::string> args, std::string* out) {
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return plat_process_run(argv.data(), 30000, PLAT_CREATE_NO_WINDOW, out);
}
}  // namespace

svc_netns::svc_netns() {
    // The process id plus a per-process counter keeps names apart across test processes and across
    // objects, e.g. fl-svc-4242-0 then fl-svc-4242-1.
    name_ = "fl-svc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string out;
    if (run({"ip", "netns", "add", name_}, &out) != 0) {
        // An empty name tells the destructor there is nothing to delete; ok_ stays false.
        name_.clear();
        return;
    }
    ok_ = run({"ip", "-n", name_, "link", "set", "lo", "up"}, &out) == 0;
}

svc_netns::~svc_netns() {
    std::string out;
    if (!name_.empty()) run({"ip", "netns", "del", name_}, &out);
}

std::string svc_netns::ip(const std::vector<std::string>& args, int* rc) const {
    std::vector<std::string> full = {"ip", "-n", name_};
    full.insert(full.end(), args.begin(), args.end());
    std::string out;
    int r = run(full, &out);
    if (rc) *rc = r;
    return out;
}

std::string svc_netns::user_routes(long uid) const {
    return ip({"-4", "route", "show", "table", std::to_string(route_user_table(uid))});
}

std::string svc_netns::service_routes() const { return ip({"-4", "route", "show", "table", "all", "proto", "70"}); }

bool svc_netns::enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

void svc_netns::in(const std::function<void()>& fn) const {
    // Only the new thread joins the namespace, so the caller's thread keeps its own; join also
    // returns before fn, captured by reference, can go away.
    std::thread t([&] {
        if (enter()) fn();
    });
    t.join();
}
