// One adapter command through the interpreter, with what it printed.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "service/adapter.h"
#include "service/tray_hold.h"

struct command_result {
    int rc;
    std::string out;
};

// args start with the command word unless with_name0 is false (then args
// are the whole argv, program name included).
inline command_result tapmgr_capture(std::vector<const char*> args, long caller_uid, bool with_name0 = true) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    tapmgr_context ctx{out, caller_uid};
    if (with_name0) args.insert(args.begin(), "tapmgr");
    int rc = tapmgr_run(&ctx, static_cast<int>(args.size()), args.data());
    std::fclose(out);
    command_result r{rc, std::string(buf, len)};
    std::free(buf);
    return r;
}

// The service works for one user at a time: the user that holds the tray's
// place. In-process tests make uid the holder over a connection of their own
// (the test keeps its other end; nothing watches it).
class test_hold {
  public:
    explicit test_hold(long uid) { serve(uid); }
    ~test_hold() {
        tray_hold_stop();
        if (peer_ >= 0) close(peer_);
    }
    test_hold(const test_hold&) = delete;
    test_hold& operator=(const test_hold&) = delete;
    // Another user holds the place from now on.
    void serve(long uid) {
        tray_hold_stop();
        if (peer_ >= 0) close(peer_);
        tray_hold_config cfg;
        cfg.out = stderr;
        tray_hold_start(cfg);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        peer_ = fds[1];
        tray_hold_take(fds[0], uid, getpid(), "@test");
    }

  private:
    int peer_ = -1;
};
