#include "platform/endpoint.h"

#include "platform/errors.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t K_ENDPOINT = 4;

struct endpoint {
    std::string name;
    size_t max_message = 0;
    int fd = -1;
    std::mutex lock;
    std::condition_variable arrived;
    int sleepers = 0;
    std::deque<std::vector<unsigned char>> queue;
    size_t bytes = 0;
    uint64_t posted = 0;
    bool closed = false;
};

struct registry {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<endpoint>> by_name;
    std::unordered_map<int, std::shared_ptr<endpoint>> by_fd;
};

registry& reg() {
    static registry* r = new registry; // never destroyed: posts may run during exit
    return *r;
}

std::shared_ptr<endpoint> find(plat_handle h) {
    if (h < 0 || (h >> 32) != K_ENDPOINT) return nullptr;
    auto& r = reg();
    std::lock_guard g(r.lock);
    auto it = r.by_fd.find(static_cast<int>(h & 0xffffffff));
    return it == r.by_fd.end() ? nullptr : it->second;
}

// The eventfd mirrors "queue not empty"; both sides change it under ep.lock.
void signal_on(endpoint& ep) {
    uint64_t one = 1;
    (void)!write(ep.fd, &one, sizeof one);
}
void signal_off(endpoint& ep) {
    uint64_t v;
    (void)!read(ep.fd, &v, sizeof v);
}

} // namespace

plat_handle plat_endpoint_create(const char* name, size_t max_message) {
    if (!name) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return PLAT_INVALID_HANDLE;
    }
    auto ep = std::make_shared<endpoint>();
    ep->name = name;
    ep->max_message = max_message;
    auto& r = reg();
    std::lock_guard g(r.lock);
    if (r.by_name.count(ep->name)) {
        plat_set_last_error(183); // already exists
        return PLAT_INVALID_HANDLE;
    }
    ep->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep->fd < 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return PLAT_INVALID_HANDLE;
    }
    r.by_name[ep->name] = ep;
    r.by_fd[ep->fd] = ep;
    return (K_ENDPOINT << 32) | static_cast<uint32_t>(ep->fd);
}

void plat_endpoint_close(plat_handle h) {
    auto ep = find(h);
    if (!ep) return;
    {
        auto& r = reg();
        std::lock_guard g(r.lock);
        r.by_name.erase(ep->name);
        r.by_fd.erase(ep->fd);
    }
    std::lock_guard l(ep->lock);
    ep->closed = true;
    ep->queue.clear();
    ep->bytes = 0;
    close(ep->fd);
    ep->fd = -1;
    ep->arrived.notify_all();
}

int64_t plat_endpoint_post(const char* name, const void* data, size_t len) {
    std::shared_ptr<endpoint> ep;
    if (name) {
        auto& r = reg();
        std::lock_guard g(r.lock);
        auto it = r.by_name.find(name);
        if (it != r.by_name.end()) ep = it->second;
    }
    if (!ep) {
        plat_set_last_error(FL_ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (len > ep->max_message || (len > 0 && !data)) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::vector<unsigned char> msg(static_cast<const unsigned char*>(data),
                                   static_cast<const unsigned char*>(data) + len);
    std::lock_guard l(ep->lock);
    if (ep->closed) {
        plat_set_last_error(FL_ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (ep->queue.size() >= PLAT_ENDPOINT_MAX_QUEUED || ep->bytes + len > PLAT_ENDPOINT_MAX_BYTES) {
        plat_set_last_error(FL_ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    bool was_empty = ep->queue.empty();
    ep->queue.push_back(std::move(msg));
    ep->bytes += len;
    ep->posted++;
    if (was_empty) signal_on(*ep);
    if (ep->sleepers) ep->arrived.notify_all();
    return static_cast<int64_t>(len);
}

int64_t plat_endpoint_read(plat_handle h, void* buf, size_t size, plat_endpoint_filter accept, void* ctx) {
    auto ep = find(h);
    if (!ep) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::lock_guard l(ep->lock);
    for (auto it = ep->queue.begin(); it != ep->queue.end(); ++it) {
        if (accept && !accept(it->data(), it->size(), ctx)) continue;
        size_t n = it->size();
        if (size > 0 && buf) std::memcpy(buf, it->data(), n < size ? n : size);
        ep->bytes -= n;
        ep->queue.erase(it);
        if (ep->queue.empty()) signal_off(*ep);
        return static_cast<int64_t>(n);
    }
    plat_set_last_error(WSAEWOULDBLOCK);
    return -1;
}

uint64_t plat_endpoint_posted(plat_handle h) {
    auto ep = find(h);
    if (!ep) return 0;
    std::lock_guard l(ep->lock);
    return ep->posted;
}

size_t plat_endpoint_queued(plat_handle h) {
    auto ep = find(h);
    if (!ep) return 0;
    std::lock_guard l(ep->lock);
    return ep->queue.size();
}

int plat_endpoint_wait_new(plat_handle h, uint64_t* seen, int64_t timeout_ms) {
    auto ep = find(h);
    if (!ep || !seen) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock l(ep->lock);
    auto fresh = [&] { return ep->closed || ep->posted > *seen; };
    ep->sleepers++;
    bool ok;
    if (timeout_ms < 0) {
        ep->arrived.wait(l, fresh);
        ok = true;
    } else {
        ok = ep->arrived.wait_for(l, std::chrono::milliseconds(timeout_ms), fresh);
    }
    ep->sleepers--;
    if (ep->closed) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    *seen = ep->posted;
    return ok ? 0 : 1;
}
