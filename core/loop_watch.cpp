#include "core/loop.h"
#include "core/loop_internal.h"

namespace {
thread_local std::vector<ios_sock*> t_watch;
} // namespace

void ios_watch(ios_sock* rec) {
    // Only registered records: an unregistered one may be freed at any time.
    if (rec->loop_watch || !rec->loop_slot) return;
    t_watch.push_back(rec);
    rec->loop_watch = static_cast<uint32_t>(t_watch.size());
}

void ios_unwatch(ios_sock* rec) {
    if (!rec->loop_watch) return;
    const size_t i = rec->loop_watch - 1;
    ios_sock* last = t_watch.back();
    t_watch[i] = last;
    last->loop_watch = static_cast<uint32_t>(i + 1);
    t_watch.pop_back();
    rec->loop_watch = 0;
}

std::vector<ios_sock*>& ios_watch_list() { return t_watch; }
