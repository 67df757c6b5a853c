/*
 * Implements the whole-file helpers over platform file calls and stdio. Each call opens, works on
 * and closes its file within itself; only file_make_unique and file_open_unique hand an open
 * descriptor or stream back to the caller. Where cleanup calls could overwrite errno,
 * file_open_unique, file_write_text and file_write_bytes save it first and restore it, so the
 * caller sees the cause of the first failure.
 */
#include "core/file_helpers.h"

#include "core/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/serial.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

// plat_make_unique_file replaces these six X's in place. sizeof counts the terminator, so
// "/tmp/tmp" needs 8 + 8 = 16 bytes.
constexpr char UNIQUE_SUFFIX[] = ".XXXXXX";
constexpr char UNIQUE_DEFAULT[] = "/tmp/tmp";
// The copy buffer is taken from the heap, not the stack.
constexpr size_t COPY_BLOCK = 65536;

// A would-block write on a non-blocking descriptor, in either numbering.
bool write_again(int err) { return err == EINTR || err == EAGAIN || err == WSAEINTR || err == WSAEWOULDBLOCK; }

}  // namespace

long long file_size(const char* path) {
    plat_stat_info st{};
    if (!path || plat_stat(path, &st) != 0) return -1;
    return st.size;
}

int file_make_unique(const char* name, char* path_out, size_t size) {
    const char* base = name && *name ? name : UNIQUE_DEFAULT;
    // The template must fit whole, since a truncated one would lose X's. Too small a buffer fails
    // with ENAMETOOLONG before any file is made.
    size_t need = strlen(base) + sizeof UNIQUE_SUFFIX;
    if (!path_out || size < need) {
        errno = ENAMETOOLONG;
        log_error("%s%s: err=%d", base, UNIQUE_SUFFIX, errno);
        return -1;
    }
    snprintf(path_out, size, "%s%s", base, UNIQUE_SUFFIX);
    int fd = plat_make_unique_file(path_out);
    if (fd < 0) log_error("%s: err=%d", path_out, errno);
    return fd;
}

FILE* file_open_unique(const char* name, char* path_out, size_t size) {
    int fd = file_make_unique(name, path_out, size);
    if (fd < 0) return nullptr;
    // If the stream cannot be made, the descriptor is closed and the new file removed, so no empty
    // temporary file is left behind.
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        plat_close_file(fd);
        plat_unlink(path_out);
        errno = err;
    }
    return f;
}

int file_create_empty(const char* path) {
    // O_TRUNC empties an existing file. Mode 0600 applies only when the file is created.
    int fd = path ? plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (fd < 0) return -1;
    plat_close_file(fd);
    return 0;
}

int file_write_text(const char* path, const char* text) {
    if (!path) return -1;
    // The "e" flag is the glibc extension for close-on-exec.
    FILE* f = fopen(path, "we");
    if (!f) {
        log_error("Write error on %s: err=%d", path, errno);
        return -1;
    }
    size_t n = text ? strlen(text) : 0;
    bool ok = fwrite(text ? text : "", 1, n, f) == n;
    // errno is saved right after fwrite. A close failure replaces it only when the write itself
    // succeeded, keeping the first cause.
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return 0;
    log_error("Write error on %s: err=%d", path, err);
    plat_unlink(path);
    errno = err;
    return -1;
}

// Reads until a read returns less than the free space. For a 5000-byte file: the first read fills
// all 4096 bytes, so the buffer doubles to 8192 and the next read adds 904, ending at 5000. One
// extra byte is always allocated for the terminator.
char* file_read(const char* path, size_t* len, bool remove_after_open) {
    if (len) *len = 0;
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) return nullptr;
    if (remove_after_open) plat_unlink(path);
    size_t used = 0, cap = 4096;
    char* buf = static_cast<char*>(malloc(cap + 1));
    while (buf) {
        used += fread(buf + used, 1, cap - used, f);
        if (used < cap) break;
        char* bigger = static_cast<char*>(realloc(buf, 2 * cap + 1));
        if (!bigger) {
            free(buf);
            buf = nullptr;
            break;
        }
        buf = bigger;
        cap *= 2;
    }
    // A read error gives null rather than a partial text.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (!buf || failed) {
        free(buf);
        return nullptr;
    }
    buf[used] = 0;
    if (len) *len = used;
    return buf;
}

char* file_read_text(const char* path) { return file_read(path, nullptr, false); }

// Interrupted and would-block writes are retried immediately, so the loop spins until the
// descriptor takes data. A short write continues from where it stopped.
long file_write_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        long w = plat_fd_write(fd, p + done, len - done);
        if (w < 0) {
            // Both the platform's last error and errno are checked, covering either numbering.
            if (write_again(plat_last_error()) || write_again(errno)) continue;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<long>(len);
}

int file_write_bytes(const char* path, const void* data, size_t len, int flags) {
    int fd = path ? plat_open(path, flags, 0600) : -1;
    if (fd < 0) return -1;
    long w = file_write_all(fd, data, len);
    // errno is saved across the close, so a failed write reports its own cause.
    int err = errno;
    plat_close_file(fd);
    errno = err;
    return w < 0 ? -1 : 0;
}

// Compares byte by byte. EOF on both sides ends the loop as equal. A shorter file meets EOF
// against a byte, so it counts as different.
int file_compare(const char* a, const char* b) {
    FILE* fa = a ? fopen(a, "rbe") : nullptr;
    FILE* fb = b ? fopen(b, "rbe") : nullptr;
    int result = fa && fb ? 0 : -1;
    while (result == 0) {
        int ca = fgetc(fa), cb = fgetc(fb);
        if (ca != cb) result = 1;
        else if (ca == EOF) break;
    }
    // A read error turns any result, including "different", into -1.
    if (result >= 0 && (ferror(fa) || ferror(fb))) result = -1;
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return result;
}

int file_copy(const char* from, const char* to) {
    FILE* in = from ? fopen(from, "rbe") : nullptr;
    if (!in) return -1;
    FILE* out = to ? fopen(to, "wbe") : nullptr;
    if (!out) {
        fclose(in);
        return -1;
    }
    static_assert(COPY_BLOCK > 0);
    char* buf = static_cast<char*>(malloc(COPY_BLOCK));
    bool ok = buf != nullptr;
    // A read shorter than the block means end of file or an error. ferror below tells these apart.
    while (ok) {
        size_t n = fread(buf, 1, COPY_BLOCK, in);
        if (n && fwrite(buf, 1, n, out) != n) ok = false;
        if (n < COPY_BLOCK) break;
    }
    ok = ok && !ferror(in);
    free(buf);
    fclose(in);
    // The output close is checked because buffered data is written then and can fail.
    if (fclose(out) != 0) ok = false;
    return ok ? 0 : -1;
}

// Creates or truncates the file. A formatting error or a failed close gives -1.
int file_printf(const char* path, const char* fmt, ...) {
    FILE* f = path ? fopen(path, "we") : nullptr;
    if (!f) return -1;
    va_list ap;
    va_start(ap, fmt);
    int w = vfprintf(f, fmt, ap);
    va_end(ap);
    int c = fclose(f);
    return (w < 0 || c != 0) ? -1 : 0;
}
