/*
 * Keeps the process-wide record pointer, stop flag and configuration-changed word in atomics, so
 * each accessor is a single atomic load, store or bit operation.
 */
#include "core/record.h"

#include <atomic>

namespace {

std::atomic<device_record*> g_record{nullptr};
std::atomic<int> g_stop{0};
std::atomic<unsigned> g_config_changed{0};

} // namespace

device_record* core_record() { return g_record.load(); }
void core_record_install(device_record* record) { g_record.store(record); }
int core_stop_flag() { return g_stop.load(); }
void core_stop_set() { g_stop.store(1); }
unsigned core_config_changed() { return g_config_changed.load(); }
// fetch_or and fetch_and change only the given bits, so concurrent setters and clearers keep each
// other's bits.
void core_config_changed_set(unsigned bits) { g_config_changed.fetch_or(bits); }
void core_config_changed_clear(unsigned bits) { g_config_changed.fetch_and(~bits); }
