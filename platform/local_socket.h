// Unix-domain stream sockets on filesystem paths, for the service's local
// calls and its named stop event; a name that begins with '@' is an abstract
// socket instead, which is machine-wide within a network namespace and
// leaves no file.
//
// Results are errno values (0 success). Every descriptor is close-on-exec;
// writes never raise SIGPIPE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct plat_peer {
    long uid;
    long gid;
    long pid;
};

// The steps of a listen, in their order: making the socket and binding it
// (a name that answers already gives EADDRINUSE here), giving it its group
// and mode, and listening under its name.
enum plat_listen_step { PLAT_LISTEN_BIND, PLAT_LISTEN_SETUP, PLAT_LISTEN_LISTEN, PLAT_LISTEN_STEPS };
// Listens on path with the given mode and group (gid < 0: unchanged). A
// socket file nobody listens on any more is replaced; one that answers gives
// EADDRINUSE. On failure *failed (when given) names the step.
int plat_local_listen(const char* path, unsigned mode, long gid, int* fd, plat_listen_step* failed = nullptr);
int plat_local_connect(const char* path, int* fd);
// Blocks until a connection comes; EINVAL once the listener was shut down.
int plat_local_accept(int listen_fd, int* fd);
// Who is at the other end (SO_PEERCRED).
int plat_local_peer(int fd, plat_peer* out);
// Whether the other end had the group among its groups (primary or
// supplementary, SO_PEERGROUPS) when it connected.
bool plat_local_peer_in_group(int fd, long gid);
// Reads exactly n bytes, waiting at most timeout_ms (negative: no limit) for
// all of them together, however they are cut. *got tells how many arrived:
// fewer with 0 means the peer closed; ETIMEDOUT when the time ran out.
int plat_local_read(int fd, void* buf, size_t n, int timeout_ms, size_t* got);
int plat_local_write(int fd, const void* buf, size_t n);
// The same with descriptors passed alongside (SCM_RIGHTS). The read keeps
// the first descriptor that comes in *passed (close-on-exec; -1 when none
// came) and closes every other, and all of them when passed is null: a
// reader never holds a descriptor it did not ask for. At most
// PLAT_LOCAL_PASSED_MAX come with one piece of the stream; the kernel
// closes the rest.
constexpr size_t PLAT_LOCAL_PASSED_MAX = 4;
int plat_local_read_passed(int fd, void* buf, size_t n, int timeout_ms, size_t* got, int* passed);
// Writes all n bytes (n > 0), the descriptor with the first of them; the
// caller keeps its own copy.
int plat_local_write_passing(int fd, const void* buf, size_t n, int pass);
// Sends a short message (at most PLAT_LOCAL_SEND_NOW_MAX bytes, which a
// stream socket takes in one piece) without waiting: EAGAIN when the other
// end does not read, and nothing of it was sent.
constexpr size_t PLAT_LOCAL_SEND_NOW_MAX = 1024;
int plat_local_send_now(int fd, const void* buf, size_t n);
// Whether the other end has closed the connection and left nothing unread:
// no call of its can come any more. Never waits.
bool plat_local_peer_gone(int fd);
// A listening abstract socket: its name (with its leading '@') and the user
// that made it.
struct plat_abstract_listener {
    std::string name;
    uint32_t uid;
};
// The listening abstract sockets of this network namespace whose names
// begin with prefix (given with its leading '@'), in the kernel's order, as
// the kernel's socket diagnosis tells them (one dump of the listeners). Empty
// when none, or when the kernel cannot be asked.
std::vector<plat_abstract_listener> plat_local_abstract_listeners(const char* prefix);
// Stops further reads (a blocked read or accept returns).
void plat_local_shutdown(int fd);
void plat_local_close(int fd);

// Creates the folder (and its parents) when missing and gives it the mode.
int plat_local_dir(const char* path, unsigned mode);
// The id of a group, or -1 when there is none of that name.
long plat_group_id(const char* name);

// One datagram to the service manager's notification socket ($NOTIFY_SOCKET);
// ENOENT when there is none (not run by the service manager).
int plat_sd_notify(const char* state);
bool plat_sd_notify_available();

// Syslog priorities of a log line.
enum : int { PLAT_LOG_ERR = 3, PLAT_LOG_WARNING = 4, PLAT_LOG_INFO = 6 };
// "<N>" when standard error is the service manager's journal stream
// ($JOURNAL_STREAM names it), which files the line under priority N; else "".
const char* plat_journal_prefix(int priority);
// A caller's text as a log line may carry it: control characters (a line
// end that would start a forged line among them), the backslash and bytes
// above 0x7e are written as \xNN, so one line stays one line and reads as
// what was sent.
std::string plat_journal_text(const std::string& text);
