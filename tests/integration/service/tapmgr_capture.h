// One adapter command through the interpreter, with what it printed.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/adapter.h"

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
