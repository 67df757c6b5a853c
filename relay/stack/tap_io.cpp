// The TAP thread: it opens the adapter, moves frames between the device and
// the stack, and runs the stack's sockets and timers, all under the stack
// lock, which it lets go only while it waits.
#include <atomic>
#include <new>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/tap.h"
#include "relay/stack/stack_impl.h"

namespace {
constexpr size_t TAP_READ_SIZE = 1536;
// With offloads the kernel hands over TCP segments of up to 64 KiB, and takes
// runs of the stack's own segments gathered into one frame (tap_gso.cpp).
constexpr size_t TAP_READ_SIZE_OFFLOAD = 65536 + 64;
constexpr size_t TX_BATCH = 64;
constexpr int ERROR_OPERATION_ABORTED = 995;
constexpr int TAP_REOPEN_MS = 5000;

// Written by stack_set_tray_hooks on the tray's thread, read by the TAP thread.
struct tray_hook_slots {
    std::atomic<stack_handle> stop_event{STACK_NO_HANDLE};
    std::atomic<stack_handle> reset_event{STACK_NO_HANDLE};
    std::atomic<void (*)()> post_refresh{nullptr};
    std::atomic<int (*)(const char*, bool*, int*)> open_adapter{nullptr};
};
tray_hook_slots tray_hooks;

bool stop_requested() {
    stack_handle stop = tray_hooks.stop_event;
    return stop != STACK_NO_HANDLE && stack_host().event_is_set(stop);
}

void post_refresh() {
    if (void (*refresh)() = tray_hooks.post_refresh) refresh();
}

// The adapter came back after it was lost: routes start afresh.
void signal_reset() {
    stack_handle reset = tray_hooks.reset_event;
    if (reset != STACK_NO_HANDLE) stack_host().event_set(reset);
}

void set_adapter_error(int value) {
    adapter_error = value;
    post_refresh();
}

// The open device: with offloads every frame carries a virtio-net header.
struct tap_device {
    int fd;
    bool offload;
    size_t read_size;
};

// Offloads are on unless FL_TAP_OFFLOAD is 0; a device that refuses them is
// opened without. The tray's hook opens it when it gave one.
int tap_open(const char* name, tap_device* dev, int* err) {
    const char* want = plat_env("FL_TAP_OFFLOAD");
    dev->offload = !(want && want[0] == '0');
    auto open = tray_hooks.open_adapter.load();
    dev->fd = open ? open(name, &dev->offload, err) : plat_tap_open_with(name, &dev->offload, err);
    if (dev->fd < 0) dev->offload = false;
    dev->read_size = dev->offload ? TAP_READ_SIZE_OFFLOAD : TAP_READ_SIZE;
    return dev->fd;
}

int tap_read_done(const uint8_t* frame, size_t len, const plat_tap_meta& meta) {
    if (meta.flags & (PLAT_TAP_CSUM_PARTIAL | PLAT_TAP_CSUM_VALID))
        stack_frame_input_trusted(frame, len);
    else
        stack_frame_input(frame, len);
    return 1;
}

// One frame from the device: its length, 0 when none is waiting, -1 on error.
// ready: the wait just reported the device readable, so the read collects
// what the device completed; otherwise it is a read the loop starts itself.
long tap_read_frame(const tap_device& dev, uint8_t* buf, plat_tap_meta* meta, bool ready, int* err) {
    *meta = plat_tap_meta{};
    long n = dev.offload ? plat_tap_read_meta(dev.fd, meta, buf, dev.read_size, err)
                         : plat_tap_read(dev.fd, buf, dev.read_size, err);
    if (n < 0) {
        if (!ready)
            log_error("ReadFile failed: %ld\n", static_cast<long>(*err));
        else if (*err == ERROR_OPERATION_ABORTED)
            log_info("GetOverlappedResult failed: %ld%s", static_cast<long>(*err), " (normal after wakeup)");
        else
            log_error("GetOverlappedResult failed: %ld", static_cast<long>(*err));
        plat_set_last_error(*err);
    }
    return n;
}

int tap_write_frame(const tap_device& dev, uint8_t* frame, size_t len, int* err) {
    plat_tap_meta meta{};
    if (dev.offload) tap_gso_partial(frame, len, &meta);
    long n = dev.offload ? plat_tap_write_meta(dev.fd, &meta, frame, len, err) : plat_tap_write(dev.fd, frame, len, err);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) != len) {
        *err = WSAEMSGSIZE;
        return -1;
    }
    return 1;
}

int tap_write_gso(const tap_device& dev, const tap_gso_frame& gso, int* err) {
    size_t len = 0;
    for (size_t i = 0; i < gso.count; i++) len += gso.pieces[i].len;
    long n = plat_tap_write_pieces(dev.fd, &gso.meta, gso.pieces, gso.count, err);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) != len) {
        *err = WSAEMSGSIZE;
        return -1;
    }
    return 1;
}
}  // namespace

void stack_set_tray_hooks(const stack_tray_hooks& hooks) {
    tray_hooks.stop_event = hooks.stop_event;
    tray_hooks.reset_event = hooks.reset_event;
    tray_hooks.post_refresh = hooks.post_refresh;
    tray_hooks.open_adapter = hooks.open_adapter;
}

namespace {
int tap_loop(const tap_device& dev) {
    const int fd = dev.fd;
    const stack_host_ops& host = stack_host();
    uint8_t* buf = new (std::nothrow) uint8_t[dev.read_size];
    if (!buf) {
        log_error("cannot allocate buffer");
        return FL_ERROR_NOT_ENOUGH_MEMORY;
    }
    int err = 0;
    plat_tap_set_carrier(fd, true, &err);
    int result = TAP_LOOP_STOPPED;
    unsigned busy_passes = 0;
    bool read_ready = false;
    static thread_local stack_waitset ws;
    static thread_local tx_frame batch[TX_BATCH];
    static thread_local tap_gso_frame gso;
    std::unique_lock<std::mutex> lk(stack_lock());
    g_stack->tcp_csum_deferred = dev.offload;
    for (;;) {
        bool busy = false;
        plat_tap_meta meta;
        long n = tap_read_frame(dev, buf, &meta, read_ready, &err);
        read_ready = false;
        if (n < 0) {
            result = err;
            break;
        }
        if (n > 0) busy = tap_read_done(buf, static_cast<size_t>(n), meta);

        // Every queued frame goes out before the next read, taken from the
        // queue in batches to spare its lock.
        bool failed = false;
        for (;;) {
            size_t n = tx_queue_take(batch, TX_BATCH);
            if (!n) break;
            busy = true;
            for (size_t i = 0; i < n && !failed;) {
                size_t gathered = dev.offload ? tap_gso_gather(batch + i, n - i, &gso) : 0;
                if (gathered > 1) {
                    failed = tap_write_gso(dev, gso, &err) < 0;
                    i += gathered;
                } else {
                    failed = tap_write_frame(dev, batch[i].data, batch[i].len, &err) < 0;
                    i++;
                }
            }
            tx_frames_release(batch, n);
            if (failed) break;
        }
        if (failed) {
            result = err;
            break;
        }
        if (syn_apply_verdicts() > 0) busy = true;
        if (g_stack->host_read_wanted) {
            g_stack->host_read_wanted = 0;
            stack_sock_refill();
        }
        // While frames keep coming, the other host sockets, the timers and
        // the stop event still get their turn every few passes.
        if (busy && ++busy_passes % 16 != 0) continue;

        ws.clear();
        int timeout = 60000;
        stack_poll_fill(&ws, &timeout);
        stack_handle stop = tray_hooks.stop_event;
        int stop_at = stop != STACK_NO_HANDLE ? ws.add(stop, STACK_WANT_READ) : -1;
        ws.add(tx_queue_event(), STACK_WANT_READ);
        int fd_at = ws.add(fd, STACK_WANT_READ);
        ws.add(verdict_event(), STACK_WANT_READ);
        if (busy) {
            timeout = 0;
        } else {
            // The event is set again by the first frame queued from now on.
            if (!tx_queue_event_reset()) timeout = 0;
        }
        lk.unlock();
        host.wait(ws.entries.data(), ws.count(), timeout);
        lk.lock();
        if (stop_at >= 0 && ws.entries[static_cast<size_t>(stop_at)].got) break;
        read_ready = fd_at >= 0 && ws.entries[static_cast<size_t>(fd_at)].got;
        stack_poll(&ws);
    }
    g_stack->tcp_csum_deferred = 0;
    lk.unlock();
    plat_tap_set_carrier(fd, false, &err);
    delete[] buf;
    return result;
}
}  // namespace

int tap_thread(const char* adapter) {
    const stack_host_ops& host = stack_host();
    int last = TAP_LOOP_STOPPED;
    for (;;) {
        if (stop_requested()) return 0;
        char name[16];
        int err = FL_ERROR_FILE_NOT_FOUND;
        tap_device dev{-1, false, TAP_READ_SIZE};
        int fd = plat_tap_name(adapter, name) ? tap_open(name, &dev, &err) : -1;
        if (fd < 0) {
            log_error("error opening tap device");
            set_adapter_error(1);
        } else {
            set_adapter_error(0);
            if (last == ERROR_OPERATION_ABORTED) signal_reset();
            last = tap_loop(dev);
            plat_tap_close(fd);
            if (last == ERROR_OPERATION_ABORTED) set_adapter_error(1);
        }
        if (stop_requested()) return 0;
        stack_wait_entry e{tray_hooks.stop_event, STACK_WANT_READ, 0};
        if (e.handle != STACK_NO_HANDLE)
            host.wait(&e, 1, TAP_REOPEN_MS);
        else
            host.wait(nullptr, 0, TAP_REOPEN_MS);
    }
}
