/*
 * Keeps one process-wide map from owners to their current addresses, plus a derived sorted,
 * duplicate-free address list and a generation count. Each change runs recompute under the lock,
 * and the notify callback runs only when the list really changed, after the lock is dropped.
 */
#include "core/way_out.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct way_out_state {
    std::mutex lock;
    std::map<const void*, uint32_t> by_owner;
    std::vector<uint32_t> addresses;  // what by_owner holds, sorted, each once
    uint64_t generation = 0;
    void (*notify)(void*) = nullptr;
    void* notify_ctx = nullptr;
};
way_out_state g_way_out;

// Recomputes the list (the lock held): whether it changed.
bool recompute() {
    std::vector<uint32_t> now;
    for (const auto& [owner, addr] : g_way_out.by_owner) now.push_back(addr);
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    // Two owners on one address: removing one leaves the list as it was, so there is no generation
    // step and no notify.
    if (now == g_way_out.addresses) return false;
    g_way_out.addresses = std::move(now);
    g_way_out.generation++;
    return true;
}

void changed(std::unique_lock<std::mutex>& hold) {
    if (!recompute()) return;
    void (*fn)(void*) = g_way_out.notify;
    void* ctx = g_way_out.notify_ctx;
    // Unlocking first lets the callback call way_out_list on this non-recursive mutex without
    // deadlock.
    hold.unlock();
    if (fn) fn(ctx);
}

}  // namespace

void way_out_add(const void* owner, uint32_t addr) {
    std::unique_lock<std::mutex> hold(g_way_out.lock);
    g_way_out.by_owner[owner] = addr;
    changed(hold);
}

void way_out_remove(const void* owner) {
    std::unique_lock<std::mutex> hold(g_way_out.lock);
    if (g_way_out.by_owner.erase(owner)) changed(hold);
}

std::vector<uint32_t> way_out_list(uint64_t* generation) {
    std::lock_guard<std::mutex> hold(g_way_out.lock);
    if (generation) *generation = g_way_out.generation;
    return g_way_out.addresses;
}

void way_out_set_notify(void (*fn)(void* ctx), void* ctx) {
    std::lock_guard<std::mutex> hold(g_way_out.lock);
    g_way_out.notify = fn;
    g_way_out.notify_ctx = ctx;
}
