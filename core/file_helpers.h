// Whole-file helpers: size, unique temporary files, writing and reading a
// file in one call, comparing and copying. Paths are the caller's; nothing
// here follows the program's folders (core/port.h does that).
//
// Results: 0 or a count for success, -1 for failure (errno tells why), unless
// said otherwise. Heap results are the caller's to free().
#pragma once
#include <cstddef>
#include <cstdio>

// The size of a file, -1 when there is none.
long long file_size(const char* path);
// A new file "<name>.XXXXXX" (or "/tmp/tmp.XXXXXX" without a name) with the
// X's made unique, mode 0600. Its path goes to path_out (size bytes). The
// descriptor, or -1 after logging "<template>: err=<errno>".
int file_make_unique(const char* name, char* path_out, size_t size);
// The same file as a stream open for writing; null on failure.
FILE* file_open_unique(const char* name, char* path_out, size_t size);
// An empty file (truncating one that is there).
int file_create_empty(const char* path);
// A text as the whole file. On failure "Write error on <path>: err=<errno>"
// is logged and the file removed, so no half-written file is left.
int file_write_text(const char* path, const char* text);
// The whole file with a terminating zero behind it; *len (may be null) gets
// its length. With remove_after_open the file is deleted once it is open
// (a file meant to be read once). Null on failure.
char* file_read(const char* path, size_t* len, bool remove_after_open);
// The file as a text (up to its first zero byte).
char* file_read_text(const char* path);
// Bytes written through open(2) with the given flags (O_WRONLY | O_CREAT |
// O_TRUNC, O_APPEND, O_EXCL, ...), mode 0600 for a new file.
int file_write_bytes(const char* path, const void* data, size_t len, int flags);
// 0 when both files hold the same bytes, 1 when they differ, -1 when either
// cannot be read.
int file_compare(const char* a, const char* b);
// A copy of from as to (replaced).
int file_copy(const char* from, const char* to);
// All len bytes to fd, going on after an interrupted or would-block write.
// len, or -1.
long file_write_all(int fd, const void* data, size_t len);

// Formatted text into a file (truncated): 0, or -1 when it cannot be opened,
// written or closed.
int file_printf(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
