// Files the program keeps in its folders (store hives, the log, the server
// list), written and read so that nobody else's choice of folder can turn them
// against the program.
//
// Writing: the new contents go whole into "<path>.tmp", created exclusively
// with mode 0600 (whatever the umask) and never through a link, then renamed
// over the old file, so readers see the old or the new file, never a part. A
// regular file left at "<path>.tmp" (a crash) is replaced; a link, FIFO,
// device or folder at either name is refused (FL_ERROR_BAD_FILE_TYPE) and
// left alone.
//
// Reading and locking: opened without following a link and without blocking,
// then refused unless it is a regular file, so a FIFO or a device where a file
// belongs fails at once instead of hanging.
//
// Not done: ordering between two writers of one file. The registry holds its
// own lock; the log and the server list each have one writer.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// Write a whole file as above, with the given mode. 0 or an error number.
int plat_write_file_atomic(const char* path, const void* data, size_t len, unsigned mode = 0600);
// Read a whole regular file of at most `max` bytes: 0, FL_ERROR_FILE_NOT_FOUND,
// FL_ERROR_BAD_FILE_TYPE, FL_ERROR_MORE_DATA when larger, or a file error.
int plat_read_file(const char* path, size_t max, std::string* out);
// Open a lock file for flock (created with the mode with `create`). 0 with *fd set,
// FL_ERROR_FILE_NOT_FOUND, FL_ERROR_BAD_FILE_TYPE or a file error.
int plat_open_lock_file(const char* path, bool create, int* fd, unsigned mode = 0600);
void plat_close_file(int fd);
// A log the program writes as it goes (the serial session's trace): opened
// for writing from its start (emptied), as a regular file only and never
// through a link, created 0600 when missing and made 0600 when an older one
// was left with another mode. 0 with *out set to a line-buffered stream (the
// caller closes it with fclose), or an error number.
int plat_open_log_file(const char* path, std::FILE** out);

// open(2) of any path the caller names, close-on-exec: the descriptor, or -1
// with errno set.
int plat_open(const char* path, int flags, unsigned mode);
// A new file of a unique name: the template's trailing "XXXXXX" is replaced,
// the file made 0600 and close-on-exec. The descriptor, or -1 with errno set.
int plat_make_unique_file(char* templ);
