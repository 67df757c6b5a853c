// Fuzz target: the firmware upgrade receiver on a package stream, with the
// host's operations writing into a private folder and the script starter
// replaced. Input: a mode byte, a piece-size byte, then the stream. Mode bit 0
// swaps MD5 for a digest that is always zero, so packages whose digest fields
// are zero pass every check and the fuzzer reaches the file records.
// Invariants: no crash, and a cancelled package leaves the folder empty.
#include "core/device.h"
#include "core/host.h"
#include "core/log.h"
#include "core/upgrade.h"
#include "platform/power.h"
#include "serverlink/zid.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string g_folder;

int no_start(const char*) { return 0; }

const upgrade_digest_ops k_zero_digest = {
    [](upgrade_md5*) {},
    [](upgrade_md5*, const void*, size_t) {},
    [](uint8_t out[16], upgrade_md5*) { memset(out, 0, 16); },
};

bool setup() {
    static device_record rec{};
    ramlog_init(&rec, 4096);
    host_upgrade_ops_init(&rec);
    char tmpl[] = "/tmp/fl-upgrade-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_folder = tmpl;
    snprintf(rec.platform.install_dir, sizeof rec.platform.install_dir, "%s", tmpl);
    core_entry(&rec);
    plat_set_command_starter(no_start);
    atexit([] { std::filesystem::remove_all(g_folder); });
    return true;
}

bool folder_empty() { return std::filesystem::is_empty(g_folder); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 2) return 0;
    // The program's own hooks put MD5 in place.
    if (data[0] & 1)
        upgrade_set_digest(&k_zero_digest);
    else
        serverlink_install();
    size_t piece = size_t(data[1]) + 1;
    data += 2;
    size -= 2;
    upgrade_done_clear();
    upgrade_rx* rx = upgrade_rx_open();
    if (!rx) abort();
    for (size_t at = 0; at < size; at += piece) upgrade_rx_write(rx, data + at, size - at < piece ? size - at : piece);
    bool committed = upgrade_rx_close(rx) != 0;
    if (!committed && !folder_empty()) abort();
    if (committed) {
        for (const auto& e : std::filesystem::directory_iterator(g_folder)) std::filesystem::remove(e.path());
    }
    return 0;
}
