// The process's one source of random bytes: the kernel's generator. There is
// no fallback to anything predictable; a kernel that cannot deliver stops the
// program, since key material and nonces depend on it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "crypto/aes.h"
#include "platform/random.h"

int rng_fill_bytes(void* buf, size_t len) {
    if (!buf) return int(len);
    if (len == 0) return 1;
    if (!plat_random_bytes(buf, len)) {
        int err = errno;
        log_error("getrandom failed: %d (%s); stopping", err, strerror(err));
        fprintf(stderr, "fernlock: cannot read random bytes from the kernel: %s\n", strerror(err));
        abort();
    }
    return 1;
}
