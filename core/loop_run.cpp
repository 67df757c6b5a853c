// The device core's own uses of the loop: its run loop while no server link
// runs one, sockets attached for the host, and random time-outs.
#include "core/loop.h"
#include "core/signal_word.h"
#include "platform/clock.h"
#include "platform/random.h"

#include <new>

// part is (r * 1000) wrapped to 32 bits, then reduced below bound_us, and split into whole seconds
// and microseconds; e.g. seconds 5, part 1,500,000 gives 6 s and 500,000 µs. A bound of 0 adds
// nothing.
void ios_random_timeout(timeval* tv, long seconds, uint32_t bound_us) {
    uint32_t r = 0;
    plat_random_bytes(&r, sizeof r);
    uint32_t part = bound_us ? static_cast<uint32_t>(r * 1000u) % bound_us : 0;
    tv->tv_sec = static_cast<time_t>(seconds + part / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(part % 1000000);
}

int ks_zid_ignore(const void*) { return 0; }

int ios_run_until_terminate(uint32_t tick_ms) {
    // 0 means a ten-second tick.
    if (tick_ms == 0) tick_ms = 10000;
    uint64_t next = plat_tick_ms() + tick_ms;
    while (!(ios_signal_word() & IOS_SIG_TERMINATE)) {
        uint64_t now = plat_tick_ms();
        if (now >= next) {
            ios_tick();
            // The next tick is counted from when this one ran, so a late tick does not bring on a
            // burst of catch-up ticks.
            next = now + tick_ms;
        }
        uint32_t sig = 0;
        // The wait lasts until the next tick is due, in microseconds. A pending signal other than
        // terminate is cleared; terminate is left set so that the loop condition ends the run.
        if (ios_poll(static_cast<int64_t>(next - now) * 1000, &sig) == 1 && !(sig & IOS_SIG_TERMINATE))
            ios_signal_clear(sig);
    }
    return 0;
}

namespace {
struct attached {
    ios_sock rec;
    void (*cb)(void* user, int socket);
    void* user;
};
// rec is the first member of attached, so the record's address is the wrapper's.
int attached_event(ios_sock* rec, int) {
    auto* a = reinterpret_cast<attached*>(rec);
    if (a->cb) a->cb(a->user, static_cast<int>(rec->socket));
    return 0;
}
} // namespace

void* ios_attach_socket(int socket, void (*cb)(void* user, int socket), void* user) {
    auto* a = new (std::nothrow) attached{};
    if (!a) return nullptr;
    ios_init(&a->rec, attached_event, nullptr, nullptr);
    a->cb = cb;
    a->user = user;
    ios_register(&a->rec, socket, IOS_READER);
    return a;
}

// Unregistered before delete: the loop never frees a record, and it must not hold this one once it
// is freed.
void ios_detach_record(void* record) {
    auto* a = static_cast<attached*>(record);
    if (!a) return;
    ios_unregister(&a->rec);
    delete a;
}
