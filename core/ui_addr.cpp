/*
 * Builds, checks and reads the length-prefixed address records. ui_addr_encode writes a bare IPv4
 * record or an empty one, and the named and host variants add an optional text in thread-local
 * buffers. ui_addr_check validates received bytes so that ui_addr_decode can turn a kind-1 record
 * back into a sockaddr_in.
 */
#include "core/ui_addr.h"

#include "core/addr.h"
#include "core/helpers_internal.h"
#include "core/log.h"

#include <cstring>

using helpers_detail::to_net16;

namespace {

// named alternates between its two buffers, so two named records can be built and used together.
struct ui_addr_buffers {
    unsigned char named[2][UI_ADDR_MAX];
    int named_slot;
    unsigned char host[UI_ADDR_MAX];
};
thread_local ui_addr_buffers t_ui_addr = {};

} // namespace

size_t ui_addr_encode(unsigned char* out, const sockaddr* sa) {
    // Port and address are copied as stored, already in network order, so out needs 8 bytes. Any
    // other family becomes the 2-byte kind-0 record.
    if (sa && sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out[0] = 8;
        out[1] = 1;
        memcpy(out + 2, &in->sin_port, 2);
        memcpy(out + 4, &in->sin_addr, 4);
        return 8;
    }
    out[0] = 2;
    out[1] = 0;
    return 2;
}

const unsigned char* ui_addr_encode_named(const sockaddr* sa, const char* text) {
    unsigned char* rec = t_ui_addr.named[t_ui_addr.named_slot];
    t_ui_addr.named_slot ^= 1;
    size_t len = ui_addr_encode(rec, sa);
    if (text && *text) {
        // The text is cut to fit within 128 bytes. After an 8-byte IPv4 part it keeps at most 119
        // bytes, and its length byte brings the total to 128.
        size_t m = strlen(text), room = UI_ADDR_MAX - len - 1;
        if (m > room) m = room;
        rec[len] = static_cast<unsigned char>(m);
        memcpy(rec + len + 1, text, m);
        rec[0] = static_cast<unsigned char>(len + 1 + m);
    }
    return rec;
}

const unsigned char* ui_addr_encode_host(const char* name, uint16_t port, const char* text) {
    size_t n = name ? strlen(name) : 0;
    if (n > 122) {
        log_debug("ui address: host name of %zu bytes too long", n);
        return nullptr;
    }
    unsigned char* rec = t_ui_addr.host;
    uint16_t p = to_net16(port);
    rec[1] = 3;
    memcpy(rec + 2, &p, 2);
    rec[4] = static_cast<unsigned char>(n);
    if (n) memcpy(rec + 5, name, n);
    size_t len = 5 + n;
    size_t m = text ? strlen(text) : 0;
    // Name and text share 122 bytes, so the record stays within 128: a 100-byte name leaves 22
    // bytes of text, and 5+100+1+22 = 128.
    if (m > 122 - n) m = 122 - n;
    if (m > 0) {
        rec[len] = static_cast<unsigned char>(m);
        memcpy(rec + len + 1, text, m);
        len += 1 + m;
    }
    rec[0] = static_cast<unsigned char>(len);
    return rec;
}

int ui_addr_decode(const unsigned char* rec, sockaddr_in* out, const unsigned char** text) {
    if (text) *text = nullptr;
    if (rec[1] != 1) {
        log_debug("Unknown ui address: %d:%d", rec[0], rec[1]);
        return 0;
    }
    if (rec[0] < 8) return 0;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    memcpy(&out->sin_port, rec + 2, 2);
    memcpy(&out->sin_addr, rec + 4, 4);
    if (text && rec[0] > 8) *text = rec + 8;
    return 16;
}

bool ui_addr_check(const unsigned char* rec, size_t avail) {
    if (!rec || avail < 2) return false;
    size_t total = rec[0];
    if (total < 2 || total > avail || total > UI_ADDR_MAX) return false;
    switch (rec[1]) {
    case 0: return total == 2;
    // A kind-1 record is either 8 bytes alone, or 9 bytes plus the text length stored at byte 8.
    case 1: return total == 8 || (total >= 9 && 9u + rec[8] == total);
    case 3: {
        if (total < 5) return false;
        size_t n = rec[4];
        if (5 + n == total) return true;
        // The check 6+n <= total comes before the text-length byte at 5+n is read, which keeps
        // that read inside the record.
        return 6 + n <= total && 6 + n + rec[5 + n] == total;
    }
    default: return false;
    }
}

const char* ui_addr_text(const unsigned char* rec) {
    sockaddr_in sa;
    if (!rec || ui_addr_decode(rec, &sa, nullptr) == 0) return "??";
    return addr_text(reinterpret_cast<const sockaddr*>(&sa));
}
