// A device core installed on a temporary registry and folder, reset around
// every test (the core's state is process-wide).
#pragma once
#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/log.h"
#include "core/port.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

class CoreEnv : public ::testing::Test {
protected:
    temp_dir dir;
    // The record handed to core_entry. Tests compare core_record() with its address and read its
    // vendor, status and language fields.
    device_record rec{};

    // Before every test, this points the registry root into the test's folder and fixes the
    // locale. It then drops any configuration and hooks left by an earlier test and zeroes the
    // record. The RAM log, vendor, store and status operations are installed on the record before
    // core_entry takes it. Debug level and console echo are zeroed only after core_entry.
    void SetUp() override {
        setenv("FL_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
        setenv("LC_ALL", "C", 1);
        conf_release();
        core_hooks_reset();
        rec = device_record{};
        ramlog_init(&rec, RAMLOG_DEFAULT_LIMIT);
        ramlog_clear_all();
        host_vendor_init(&rec);
        host_store_init(&rec);
        host_status_ops_init(&rec);
        rec.option_flags = CORE_OPT_WRITE_SYSLOG;
        core_entry(&rec);
        log_debug_level = 0;
        log_console_echo = 0;
        path_set_config_dir(dir.path.c_str(), ".", 0);
        path_set_status_dir(nullptr, ".", 0);
    }
    // Releases the configuration and the core and clears the hooks and both log globals, so the
    // next test starts from the same process-wide state.
    void TearDown() override {
        conf_release();
        core_release();
        core_hooks_reset();
        log_debug_level = 0;
        log_console_echo = 0;
    }
};

// Every stored RAM-log line (text, level, repeat count), oldest first.
struct log_line {
    std::string text;
    int level;
    unsigned repeat;
};
// A function-local static, because the captureless callback below can only reach the collected
// lines through a global. Every call of ramlog_lines shares this one vector.
inline std::vector<log_line>& collected_lines() {
    static std::vector<log_line> lines;
    return lines;
}
// Empties the shared vector and lets ramlog_iterate pass each entry to the callback with a null
// stream. It returns a copy, so a later call does not change lines a caller already holds.
inline std::vector<log_line> ramlog_lines(int include_debug = 1, int max_bytes = 0) {
    collected_lines().clear();
    ramlog_iterate(nullptr, [](FILE*, const ramlog_entry* e) {
        collected_lines().push_back({std::string(e->text, e->length), e->level, e->repeat});
        return 0;
    }, include_debug, max_bytes);
    return collected_lines();
}

// Captures what the process writes to one of its descriptors (stdout, stderr).
class fd_capture {
public:
    // Flushes every stdio stream first, so text already buffered goes to the real descriptor and
    // not into the capture. It then keeps a duplicate of the descriptor and points the descriptor
    // at an anonymous temporary file.
    explicit fd_capture(int fd) : fd_(fd) {
        fflush(nullptr);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    // Flushes again so buffered writes land in the temporary file, then restores the saved
    // descriptor. Only after that does it read the file back from its start. saved_ is set to -1
    // so the destructor does not restore a second time.
    std::string finish() {
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        return out;
    }
    // Restores the descriptor only when finish was never called, for example when an assertion
    // left the scope early.
    ~fd_capture() {
        if (saved_ >= 0) finish();
    }

private:
    int fd_;
    int saved_ = -1;
    FILE* file_ = nullptr;
};
