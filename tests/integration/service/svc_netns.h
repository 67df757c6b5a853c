// A network namespace made for one test (only lo, up), deleted with the
// object. Code under test runs on a thread that has joined it, so its netlink
// sockets and the programs it starts see only the namespace.
#pragma once
#include <functional>
#include <string>
#include <vector>

class svc_netns {
  public:
    svc_netns();
    ~svc_netns();
    svc_netns(const svc_netns&) = delete;
    svc_netns& operator=(const svc_netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // `ip -n <name> <args>`: its standard output, and its exit code in *rc.
    std::string ip(const std::vector<std::string>& args, int* rc = nullptr) const;
    // `ip -4 route show table <the user's table>`: the routes the service
    // made for that user (service/rpc/route_row.h).
    std::string user_routes(long uid) const;
    // Every route the service made, of every table (`... table all proto 70`).
    std::string service_routes() const;
    // Runs fn on a thread inside the namespace and waits for it.
    void in(const std::function<void()>& fn) const;
    // Enters the namespace on the calling thread (for threads a test makes).
    bool enter() const;


  private:
    std::string name_;
    bool ok_ = false;
};
