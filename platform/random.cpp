/*
 * Fills a buffer with kernel random bytes, retrying interrupted calls and asking again after short
 * reads; any other failure returns false.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <cerrno>

bool plat_random_bytes(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A read may return fewer bytes than asked, so the loop asks for the rest.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
