// Starting other programs: from an argument vector, never through a shell.
//
// A command line is split on blanks into words that are executed directly, so
// no caller text is ever interpreted. A command line that does not fit is
// refused (7), never cut. Every child is reaped: those waited for here, and
// those left running (no wait, or a wait that ran out) by a reaper thread.
// Captured output is bounded; what lies beyond the bound is read and dropped,
// so the child never blocks on a full pipe.
//
// Results are Win32-style numbers: 0, the child's exit code, 2 program not
// found, 5 not allowed, 7 command line too long, 8 no memory, 87 bad argument,
// 259 still running when the wait ran out.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Creation flags as callers pass them; only their meaning on Linux is kept.
enum : uint32_t {
    // New process group of its own (signals to ours do not reach it).
    PLAT_CREATE_NEW_PROCESS_GROUP = 0x00000200,
    // No terminal: standard input from /dev/null, a session of its own.
    PLAT_CREATE_NO_WINDOW = 0x08000000,
    // Ours: a child whose wait runs out is killed, with the process group it
    // leads, instead of being left running (259 all the same).
    PLAT_CREATE_ENDS_WITH_WAIT = 0x40000000,
};
constexpr uint32_t PLAT_WAIT_INFINITE = 0xFFFFFFFF;

enum : int {
    PLAT_ERROR_BAD_LENGTH = 7,
    PLAT_STILL_ACTIVE = 259,
};

// The longest formatted command line and the longest joined argument vector.
constexpr size_t PLAT_COMMAND_MAX = 1023;
constexpr size_t PLAT_ARGV_TEXT_MAX = 32767;
// Captured output beyond this many bytes is dropped.
constexpr size_t PLAT_CAPTURE_MAX = 65536;

// One start. argv ends with a null entry. wait_ms 0: do not wait (result 0).
// capture (may be null): standard output, at most PLAT_CAPTURE_MAX bytes;
// only with a wait. Returns the exit code or an error number.
int plat_process_run(const char* const* argv, uint32_t wait_ms, uint32_t flags, std::string* capture);
// A start without waiting whose standard input is a pipe holding input (at
// most PLAT_INPUT_MAX bytes), then its end: a secret handed over this way is
// in no argument and no file.
constexpr size_t PLAT_INPUT_MAX = 4096;
int plat_process_run_input(const char* const* argv, uint32_t flags, const std::string& input);
// A start and a later wait, for a supervisor that does other work between.
// 0 with *pid, or an error number.
int plat_process_start(const char* const* argv, uint32_t flags, long* pid);
// The exit code, or 259 when the wait ran out (the child is then left to the
// reaper).
int plat_process_wait(long pid, uint32_t wait_ms);
// A wait that also ends when the event ev is set (may be PLAT_INVALID_HANDLE):
// the exit code, or 259 when ev was set or the time ran out. Unlike
// plat_process_wait the child stays the caller's, to wait for again or kill.
int plat_process_wait_or(long pid, int64_t ev, uint32_t wait_ms);
// Asks a child started with plat_process_start to end (SIGTERM); it is still
// the caller's to wait for.
void plat_process_terminate(long pid);
// Kills a child started with plat_process_start (with the process group it
// leads, if any) and reaps it.
void plat_process_kill(long pid);
// Changes the current folder. 0 or an error number.
int plat_chdir(const char* path);
// Children still being reaped in the background (tests).
int plat_process_unreaped();

// Format a command line (at most PLAT_COMMAND_MAX characters) and run its
// blank-separated words. 0 when not waiting, the exit code, 259 when the wait
// ran out, or an error number.
int run_process_v(uint32_t wait_ms, uint32_t creation_flags, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int run_process(uint32_t wait_ms, uint32_t creation_flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The arguments as given, each one whole (at most PLAT_ARGV_TEXT_MAX
// characters in all), run as above.
int run_argv(uint32_t wait_ms, uint32_t creation_flags, int argc, const char* const* argv);
// Run a command without a window, waiting without limit, and capture its
// standard output. *output gets a malloc'd text (the caller frees it), or null
// when there was none or the start failed.
int run_capture(char** output, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Open a URL with the desktop's handler for its scheme, without waiting.
// 87 when the URL has no scheme.
int open_url(const char* url);
// The platform code the relay driver folds into its session request.
int sys_platform_code();
// A variable of the program's environment; null when unset.
const char* plat_env(const char* name);
