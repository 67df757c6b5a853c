#include "platform/files.h"

#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A link (O_NOFOLLOW) or a folder where a file belongs is the wrong kind of
// file, not a generic failure.
int file_error(int err) {
    if (err == ELOOP || err == EISDIR || err == ENXIO) return FL_ERROR_BAD_FILE_TYPE;
    return plat_error_from_errno(err);
}

// 0 when nothing is at `path` or a regular file is, else the refusal.
int regular_or_missing(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : file_error(errno);
    return S_ISREG(st.st_mode) ? 0 : FL_ERROR_BAD_FILE_TYPE;
}

// Open without following a link or blocking (a FIFO opens at once), then keep
// only a regular file.
int open_regular(const char* path, int flags, int* fd, unsigned mode = 0600) {
    *fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (*fd < 0) return file_error(errno);
    struct stat st {};
    int err = 0;
    if (fstat(*fd, &st) != 0)
        err = file_error(errno);
    else if (!S_ISREG(st.st_mode))
        err = FL_ERROR_BAD_FILE_TYPE;
    if (err) {
        close(*fd);
        *fd = -1;
    }
    return err;
}

// Create `tmp` exclusively; a regular file left there is a crash's leftover
// and is replaced, anything else is refused.
int create_exclusive(const std::string& tmp, int* fd, unsigned mode) {
    for (int attempt = 0; attempt < 2; attempt++) {
        *fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The mode asked for, whatever the umask: a store others of the
        // group read must be readable by them.
        if (*fd >= 0 && mode != 0600) fchmod(*fd, mode);
        if (*fd >= 0) return 0;
        if (errno != EEXIST) return file_error(errno);
        int rc = regular_or_missing(tmp.c_str());
        if (rc) return rc;
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return file_error(errno);
    }
    return plat_error_from_errno(EEXIST);
}

int write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(errno);
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return fsync(fd) == 0 ? 0 : file_error(errno);
}

}  // namespace

int plat_write_file_atomic(const char* path, const void* data, size_t len, unsigned mode) {
    int rc = regular_or_missing(path);
    if (rc) return rc;
    std::string tmp = std::string(path) + ".tmp";
    int fd = -1;
    if ((rc = create_exclusive(tmp, &fd, mode)) != 0) return rc;
    rc = write_all(fd, data, len);
    if (close(fd) != 0 && rc == 0) rc = file_error(errno);
    if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = file_error(errno);
    if (rc) unlink(tmp.c_str());
    return rc;
}

int plat_read_file(const char* path, size_t max, std::string* out) {
    out->clear();
    int fd = -1;
    int rc = open_regular(path, O_RDONLY, &fd);
    if (rc) return rc;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(std::min(static_cast<size_t>(st.st_size), max));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = n < 0 ? file_error(errno) : 0;
            break;
        }
        if (out->size() + static_cast<size_t>(n) > max) {
            rc = FL_ERROR_MORE_DATA;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return rc;
}

int plat_open_lock_file(const char* path, bool create, int* fd, unsigned mode) {
    int rc = open_regular(path, create ? (O_RDWR | O_CREAT) : O_RDONLY, fd, mode);
    if (rc == 0 && create && mode != 0600) fchmod(*fd, mode);  // as above; fails harmlessly when not ours
    return rc;
}

int plat_open_log_file(const char* path, std::FILE** out) {
    *out = nullptr;
    int fd = -1;
    int rc = open_regular(path, O_WRONLY | O_CREAT, &fd);
    if (rc) return rc;
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0 || fcntl(fd, F_SETFL, 0) != 0 || !(*out = fdopen(fd, "w"))) {
        rc = file_error(errno);
        close(fd);
        return rc;
    }
    std::setvbuf(*out, nullptr, _IOLBF, 0);
    return 0;
}

void plat_close_file(int fd) {
    if (fd >= 0) close(fd);
}

int plat_open(const char* path, int flags, unsigned mode) { return open(path, flags | O_CLOEXEC, mode); }

int plat_make_unique_file(char* templ) { return mkostemp(templ, O_CLOEXEC); }
