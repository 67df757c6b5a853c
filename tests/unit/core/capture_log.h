// Echoes the log to stderr at the debug level and captures it; lines of other
// levels than error, info and debug go through an installed device record.
#pragma once
#include "core/device.h"
#include "core/log.h"

#include <gtest/gtest.h>
#include <string>

struct capture_log {
    int saved_level = log_debug_level, saved_echo = log_console_echo;
    device_record rec{};
    capture_log() {
        rec.log.write = ramlog_write;
        rec.vendor.oem_vendor_id = 0x9001;
        core_entry(&rec);
        log_debug_level = 7;
        log_console_echo = 100;
        testing::internal::CaptureStderr();
    }
    std::string done() {
        log_debug_level = saved_level;
        log_console_echo = saved_echo;
        core_release();
        return testing::internal::GetCapturedStderr();
    }
};
