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
    // Runs fn on a thread inside the namespace and waits for it.
    void in(const std::function<void()>& fn) const;
    // Enters the namespace on the calling thread (for threads a test makes).
    bool enter() const;

    // A stand-in for a tray of that user running in the namespace: a process
    // of the user holding an instance socket as the tray names its own
    // ("@Fernlock:" and its instance path). Kill the process to end it.
    int tray_stand_in(unsigned uid) const;

  private:
    std::string name_;
    bool ok_ = false;
};
