/*
 * Starts child processes with posix_spawnp and either waits for them, reads their standard output,
 * feeds them standard input, or leaves them running, turning errno values into the Win32-style
 * numbers of platform/errors.h. plat_process_run is the core: prepare sets the child's signals,
 * session or group and redirections; await polls a pidfd and the output pipe until the child ends
 * or the time runs out. Children nobody waits for go to reap_later, counted in g_unreaped.
 * plat_process_start leaves the pid to its caller, to be reaped by plat_process_wait,
 * plat_process_wait_or or plat_process_kill. run_process, run_argv, run_capture and open_url build
 * argument lists from a formatted line, an array or a registered URL handler.
 */
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/wait.h"

extern char** environ;

namespace {

// Children handed to reap_later whose waitpid has not yet returned; plat_process_unreaped reads
// it.
std::atomic<int> g_unreaped{0};

// E2BIG, an argument list too long for exec, becomes PLAT_ERROR_BAD_LENGTH; errno values without a
// case of their own go to plat_error_from_errno.
int start_error(int e) {
    switch (e) {
    case ENOENT: case ENOTDIR: return FL_ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: return FL_ERROR_ACCESS_DENIED;
    case ENOMEM: case EAGAIN: return FL_ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG: return PLAT_ERROR_BAD_LENGTH;
    default: return plat_error_from_errno(e);
    }
}

// A child ended by a signal reports 128 plus the signal, as shells do: one killed by SIGKILL (9)
// gives 137.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// A child nobody waits for any more is reaped by a thread of its own, so it
// never lingers as a zombie.
void reap_later(pid_t pid) {
    // Counted before the thread exists, so the count never drops below the children still waiting
    // to be reaped.
    g_unreaped++;
    try {
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            g_unreaped--;
        }).detach();
    } catch (...) {
        // When no thread can be made (std::thread throws), the caller blocks and reaps the child
        // itself, so the count still comes back down.
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        g_unreaped--;
    }
}

// Holds both spawn objects of one start; the destructor frees them once posix_spawnp has used
// them.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Children start with no blocked signals (our signal thread blocks SIGTERM in
// every thread) and default dispositions.
int prepare(spawn_setup* s, uint32_t flags, int out_fd, int in_fd = -1) {
    posix_spawn_file_actions_init(&s->actions);
    posix_spawnattr_init(&s->attr);
    short attr_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    // A full set: every signal the child knows starts with its default action, whatever this
    // process set for it.
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&s->attr, &none);
    posix_spawnattr_setsigdefault(&s->attr, &defaults);
    // Without a window the child leads a new session, so its pid is also its group id (which
    // plat_process_kill's group kill uses), and it reads /dev/null unless input is given.
    if (flags & PLAT_CREATE_NO_WINDOW) {
        attr_flags |= POSIX_SPAWN_SETSID;
        if (in_fd < 0) posix_spawn_file_actions_addopen(&s->actions, 0, "/dev/null", O_RDONLY, 0);
    } else if (flags & PLAT_CREATE_NEW_PROCESS_GROUP) {
        attr_flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&s->attr, 0);
    }
    // dup2 gives the child a copy without O_CLOEXEC, so it keeps only the pipe's write end on its
    // standard output.
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&s->actions, out_fd, 1);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&s->actions, in_fd, 0);
    return posix_spawnattr_setflags(&s->attr, attr_flags);
}

// Waits for the child (and reads its output when capturing). 0 when it ended
// with *status, 1 when the time ran out.
int await(pid_t pid, uint32_t wait_ms, int out_fd, std::string* capture, int* status) {
    // The pidfd turns readable when the child ends, so one poll waits for the end and the output
    // together.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int64_t left = wait_ms == PLAT_WAIT_INFINITE ? -1 : static_cast<int64_t>(wait_ms);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    char buf[4096];
    // Without a pidfd (an old kernel) the blocking wait below does the waiting.
    bool ended = pidfd < 0;
    while (!ended) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        int n = ::poll(p, out_fd >= 0 ? 2 : 1, static_cast<int>(left < 0 ? -1 : left));
        if (n < 0 && errno != EINTR) break;
        // POLLHUP counts too, so the read sees 0 at end of file and the pipe drops out of the
        // poll. Output past PLAT_CAPTURE_MAX is still read and dropped, so a child never blocks on
        // a full pipe.
        if (out_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            ssize_t r = ::read(out_fd, buf, sizeof buf);
            if (r > 0 && capture->size() < PLAT_CAPTURE_MAX)
                capture->append(buf, std::min(static_cast<size_t>(r), PLAT_CAPTURE_MAX - capture->size()));
            if (r == 0) out_fd = -1;
        }
        if (p[0].revents & POLLIN) ended = true;
        if (left >= 0 && !ended) {
            struct timespec t1;
            clock_gettime(CLOCK_MONOTONIC, &t1);
            // Elapsed milliseconds: with wait_ms 5000 and 1200 spent, the next poll waits 3800.
            int64_t spent = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
            if (spent >= static_cast<int64_t>(wait_ms)) break;
            left = wait_ms - spent;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // Time ran out: the child is not reaped here; the caller kills it or hands it to reap_later.
    if (!ended) return 1;
    // Output still in the pipe once the child ended; a grandchild holding the
    // pipe open does not keep us here.
    while (out_fd >= 0) {
        ssize_t r = ::read(out_fd, buf, sizeof buf);
        if (r <= 0) break;
        if (capture->size() < PLAT_CAPTURE_MAX)
            capture->append(buf, std::min(static_cast<size_t>(r), PLAT_CAPTURE_MAX - capture->size()));
    }
    // Reaps the child; an error other than EINTR (the pid no longer a child) reports the time as
    // run out.
    while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return 0;
}

// Blank-separated words of a command line; an empty line has none.
std::vector<std::string> words(const char* text) {
    // Only the blank splits: tabs and quotes stay inside a word, and "a  b" gives {"a","b"}.
    std::vector<std::string> out;
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        const char* start = p;
        while (*p && *p != ' ') p++;
        if (p > start) out.emplace_back(start, p);
    }
    return out;
}

// Each word becomes one argument of the program; no shell reads the line.
int run_words(const char* line, uint32_t wait_ms, uint32_t flags, std::string* capture) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return FL_ERROR_FILE_NOT_FOUND;
    std::vector<const char*> argv;
    for (auto& s : w) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    return plat_process_run(argv.data(), wait_ms, flags, capture);
}

}  // namespace

int plat_process_run(const char* const* argv, uint32_t wait_ms, uint32_t flags, std::string* capture) {
    if (!argv || !argv[0]) return FL_ERROR_INVALID_PARAMETER;
    int pipefd[2] = {-1, -1};
    // Output is read only while waiting: with wait_ms 0 nobody would read the pipe.
    bool capturing = capture && wait_ms != 0;
    if (capturing && ::pipe2(pipefd, O_CLOEXEC) != 0) return start_error(errno);
    pid_t pid = -1;
    int rc;
    {
        spawn_setup s;
        rc = prepare(&s, flags, pipefd[1]);
        if (rc == 0)
            rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, const_cast<char* const*>(argv), environ);
    }
    // The parent's write end is closed so the read end reaches end of file once the child's copies
    // close.
    if (pipefd[1] >= 0) ::close(pipefd[1]);
    if (rc != 0) {
        if (pipefd[0] >= 0) ::close(pipefd[0]);
        return start_error(rc);
    }
    // Not waited for: 0 means started, not an exit code, and a thread reaps the child.
    if (wait_ms == 0) {
        reap_later(pid);
        return 0;
    }
    int status = 0;
    int r = await(pid, wait_ms, pipefd[0], capturing ? capture : nullptr, &status);
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    if (r != 0) {
        // Either way the caller gets PLAT_STILL_ACTIVE: with PLAT_CREATE_ENDS_WITH_WAIT the child
        // and its group are killed and reaped, otherwise it keeps running and is reaped later.
        if (flags & PLAT_CREATE_ENDS_WITH_WAIT) plat_process_kill(pid);
        else reap_later(pid);
        return PLAT_STILL_ACTIVE;
    }
    return exit_code(status);
}

int plat_process_run_input(const char* const* argv, uint32_t flags, const std::string& input) {
    if (!argv || !argv[0] || input.size() > PLAT_INPUT_MAX) return FL_ERROR_INVALID_PARAMETER;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return start_error(errno);
    // The whole text fits the pipe's buffer: written before the child reads,
    // it lives only in the kernel until then.
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(pipefd[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(pipefd[1]);
    // A short write leaves the text incomplete, so no child is started.
    if (done < input.size()) {
        ::close(pipefd[0]);
        return FL_ERROR_INVALID_PARAMETER;
    }
    pid_t pid = -1;
    int rc;
    {
        spawn_setup s;
        // The read end becomes standard input; given input, a windowless child does not get
        // /dev/null.
        rc = prepare(&s, flags, -1, pipefd[0]);
        if (rc == 0)
            rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, const_cast<char* const*>(argv), environ);
    }
    ::close(pipefd[0]);
    if (rc != 0) return start_error(rc);
    // Never waits: 0 means started, and the child's end is reaped in the background.
    reap_later(pid);
    return 0;
}

// The pid is returned unreaped; the caller waits for it or kills it.
int plat_process_start(const char* const* argv, uint32_t flags, long* pid) {
    if (!argv || !argv[0]) return FL_ERROR_INVALID_PARAMETER;
    spawn_setup s;
    pid_t child = -1;
    int rc = prepare(&s, flags, -1);
    if (rc == 0) rc = posix_spawnp(&child, argv[0], &s.actions, &s.attr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return start_error(rc);
    *pid = child;
    return 0;
}

int plat_process_wait(long pid, uint32_t wait_ms) {
    int status = 0;
    if (await(static_cast<pid_t>(pid), wait_ms, -1, nullptr, &status) != 0) {
        // After PLAT_STILL_ACTIVE the pid belongs to the reaping thread and is not waited on
        // again.
        reap_later(static_cast<pid_t>(pid));
        return PLAT_STILL_ACTIVE;
    }
    return exit_code(status);
}

int plat_process_wait_or(long pid, int64_t ev, uint32_t wait_ms) {
    // Unlike await there is no fallback without a pidfd: the pidfd_open error is returned.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return start_error(errno);
    plat_wait_item items[2] = {{pidfd, PLAT_WAIT_READ, 0, 0}, {ev, 0, 0, 0}};
    int64_t limit = wait_ms == PLAT_WAIT_INFINITE ? -1 : static_cast<int64_t>(wait_ms);
    int n = plat_wait(items, ev >= 0 ? 2 : 1, limit);
    ::close(pidfd);
    int status = 0;
    // Unless the pidfd item itself fired, the event's result included, the answer is
    // PLAT_STILL_ACTIVE and the child stays unreaped.
    if (n <= 0 || !items[0].got) return PLAT_STILL_ACTIVE;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) return PLAT_STILL_ACTIVE;
    }
    return exit_code(status);
}

void plat_process_terminate(long pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); }

void plat_process_kill(long pid) {
    // A child started without a window leads its own group: its helpers go too.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The negative pid reaches the whole group; the plain kill covers a child that leads none. The
    // waitpid then reaps it.
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
}

int plat_chdir(const char* path) { return ::chdir(path) == 0 ? 0 : start_error(errno); }

int plat_process_unreaped() { return g_unreaped.load(); }

int run_process_v(uint32_t wait_ms, uint32_t creation_flags, const char* format, va_list ap) {
    char line[PLAT_COMMAND_MAX + 1];
    // vsnprintf answers the full length, so a line longer than PLAT_COMMAND_MAX is refused rather
    // than cut.
    int n = std::vsnprintf(line, sizeof line, format, ap);
    if (n < 0) return FL_ERROR_INVALID_PARAMETER;
    if (static_cast<size_t>(n) > PLAT_COMMAND_MAX) return PLAT_ERROR_BAD_LENGTH;
    return run_words(line, wait_ms, creation_flags, nullptr);
}

int run_process(uint32_t wait_ms, uint32_t creation_flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = run_process_v(wait_ms, creation_flags, format, ap);
    va_end(ap);
    return r;
}

int run_argv(uint32_t wait_ms, uint32_t creation_flags, int argc, const char* const* argv) {
    if (argc < 0 || (argc > 0 && !argv)) return FL_ERROR_INVALID_PARAMETER;
    // No arguments is treated as an empty command line is in run_words.
    if (argc == 0) return FL_ERROR_FILE_NOT_FOUND;
    // Each argument reaches the program whole: a blank inside one (a folder
    // name with a space) never splits it.
    std::vector<const char*> list;
    size_t total = 0;
    for (int i = 0; i < argc; i++) {
        if (!argv[i]) return FL_ERROR_INVALID_PARAMETER;
        // Counts the text as if joined by single blanks: "a" and "bc" give 4.
        total += std::strlen(argv[i]) + (i ? 1 : 0);
        if (total > PLAT_ARGV_TEXT_MAX) return PLAT_ERROR_BAD_LENGTH;
        list.push_back(argv[i]);
    }
    list.push_back(nullptr);
    return plat_process_run(list.data(), wait_ms, creation_flags, nullptr);
}

// *output is malloc'd text for the caller to free, or null when the program printed nothing; a
// failed allocation answers FL_ERROR_NOT_ENOUGH_MEMORY even though the program ran.
int run_capture(char** output, const char* format, ...) {
    *output = nullptr;
    char line[PLAT_COMMAND_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) return FL_ERROR_INVALID_PARAMETER;
    if (static_cast<size_t>(n) > PLAT_COMMAND_MAX) return PLAT_ERROR_BAD_LENGTH;
    std::string out;
    // Waits without limit, windowless, with standard input from /dev/null.
    int rc = run_words(line, PLAT_WAIT_INFINITE, PLAT_CREATE_NO_WINDOW, &out);
    if (!out.empty()) {
        char* text = static_cast<char*>(std::malloc(out.size() + 1));
        if (!text) return FL_ERROR_NOT_ENOUGH_MEMORY;
        std::memcpy(text, out.data(), out.size());
        text[out.size()] = 0;
        *output = text;
    }
    return rc;
}

namespace {

// Where a URL scheme's handler is registered.
constexpr char USER_CHOICE_KEY[] = "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";
constexpr char OPEN_COMMAND_KEY[] = "\\shell\\open\\command";
// Limits in bytes of the UTF-8 text after conversion.
constexpr size_t PROGID_MAX = 63;
constexpr size_t HANDLER_MAX = 255;
constexpr char URL_PLACE[] = "%1";

// A string value as UTF-8, "" when it is missing, no string or longer than
// max bytes.
std::string reg_text(int hive, const std::string& path, const char* name, size_t max) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat_reg_get_value(hive, path, name, &type, &data) != 0) return "";
    if (type != PLAT_REG_SZ && type != PLAT_REG_EXPAND_SZ) return "";
    std::string out;
    // The data is read as UTF-16 little-endian, two bytes a unit, stopping at the first zero unit.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        uint32_t c = data[i] | uint32_t(data[i + 1]) << 8;
        if (c == 0) break;
        // A surrogate pair makes one code point: D83D followed by DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. A high surrogate without its partner is encoded on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < data.size()) {
            uint32_t lo = data[i + 2] | uint32_t(data[i + 3]) << 8;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    // Too long gives "" rather than a cut string.
    return out.size() > max ? "" : out;
}

// The registered command of a scheme, with "%1" where the URL goes; "" when
// none is usable (one "%1" and no other '%', or no '%' at all).
std::string url_handler(const std::string& scheme) {
    // The scheme's own key under HKCR, unless the user's choice names a Progid, whose key is used
    // instead.
    std::string key = scheme + OPEN_COMMAND_KEY;
    std::string progid = reg_text(PLAT_HKCU, USER_CHOICE_KEY + scheme + "\\UserChoice", "Progid", PROGID_MAX);
    if (!progid.empty()) key = progid + OPEN_COMMAND_KEY;
    std::string cmd = reg_text(PLAT_HKCR, key, "", HANDLER_MAX);
    size_t pct = cmd.find('%');
    // "app %1" is kept; "app" becomes "app %1"; "app %1 %2" or "app %s" gives "".
    if (cmd.empty()) return "";
    if (pct == std::string::npos) return cmd + " " + URL_PLACE;
    if (cmd.compare(pct, 2, URL_PLACE) != 0 || cmd.find('%', pct + 1) != std::string::npos) return "";
    return cmd;
}

// Words of a registered command: blanks separate them, double quotes group
// (and are dropped).
std::vector<std::string> command_words(const std::string& cmd) {
    // Quoted "C:\\My Apps\\x.exe" "%1" gives two words; "" alone gives an empty word, which is why
    // any is tracked apart from word.
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : cmd) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) out.push_back(word);
    return out;
}

}  // namespace

int open_url(const char* url) {
    const char* colon = url ? std::strchr(url, ':') : nullptr;
    // A scheme must come before the colon: ":x" and a URL without a colon are refused.
    if (!colon || colon == url) return FL_ERROR_INVALID_PARAMETER;
    std::string cmd = url_handler(std::string(url, colon));
    // The URL goes to the handler as one argument, whatever it contains: the
    // command is split into its words first, and "%1" is replaced inside its
    // word. Without a registered command the desktop's opener takes it.
    std::vector<std::string> words = cmd.empty() ? std::vector<std::string>{"xdg-open", URL_PLACE} : command_words(cmd);
    if (words.empty()) return FL_ERROR_FILE_NOT_FOUND;
    // The length is checked before substitution: the command plus the URL, less the two bytes of
    // "%1", within PLAT_COMMAND_MAX.
    if (cmd.size() + std::strlen(url) > PLAT_COMMAND_MAX + std::strlen(URL_PLACE)) return PLAT_ERROR_BAD_LENGTH;
    for (std::string& w : words)
        if (size_t at = w.find(URL_PLACE); at != std::string::npos) w.replace(at, std::strlen(URL_PLACE), url);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // Not waited for: the handler runs in its own process group and is reaped in the background.
    return plat_process_run(argv.data(), 0, PLAT_CREATE_NEW_PROCESS_GROUP, nullptr);
}

int sys_platform_code() { return 119; }

const char* plat_env(const char* name) { return getenv(name); }
