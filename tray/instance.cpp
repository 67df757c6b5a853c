/*
 * Implements the instance socket: naming it after the program folder, claiming it as the first
 * instance, serving it on a thread of its own, and the later start's side (send, query, owner,
 * other). Every message is one four-byte command id. The serving loop answers a version query at
 * once and closes it. For a command, it keeps the sender's connection in senders, under the lock,
 * until tray_instance_close, and that is what lets tray_instance_send wait for the instance to
 * end. Claim sets listen_fd before serve reads it.
 */
#include "tray/instance.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "platform/folders.h"
#include "platform/local_socket.h"

namespace {
constexpr int SENDER_QUIET_MS = 1000;  // a connection that says nothing is dropped
constexpr int QUERY_WAIT_MS = 2000;
// An abstract name ('@') of the product's own.
const std::string PREFIX = "@Fernlock:";
constexpr char INSTANCE_FILE[] = "/Fernlock.vmx";
constexpr size_t NAME_MAX_BYTES = 107;  // the longest name a socket address takes, its '@' included
constexpr uint64_t FNV_OFFSET = 14695981039346656037ull, FNV_PRIME = 1099511628211ull;

// Command ids travel as four bytes, least significant first.
void put_le32(unsigned char* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The same on every build and machine, unlike std::hash.
uint64_t fnv1a(const std::string& text) {
    uint64_t h = FNV_OFFSET;
    for (unsigned char c : text) h = (h ^ c) * FNV_PRIME;
    return h;
}

// Commands change the instance: only its own user (or root) may send them.
bool may_command(int fd) {
    plat_peer peer{};
    return plat_local_peer(fd, &peer) == 0 && (peer.uid == long(getuid()) || peer.uid == 0);
}

void answer_query(const tray_instance* inst, int fd) {
    unsigned char b[4];
    put_le32(b, static_cast<uint32_t>(inst->version_major));
    plat_local_write(fd, b, sizeof b);
    plat_local_close(fd);
}
}  // namespace

// A short folder keeps its readable name, "@Fernlock:" plus folder plus "/Fernlock.vmx". Past 107
// bytes it becomes "@Fernlock:#" and 16 hex digits of the FNV-1a hash, 27 bytes in all, so it
// always fits.
std::string tray_instance_path(const std::string& program_folder) {
    std::string name = PREFIX + program_folder + INSTANCE_FILE;
    if (name.size() <= NAME_MAX_BYTES) return name;
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "#%016" PRIx64, fnv1a(program_folder + INSTANCE_FILE));
    return PREFIX + std::string(hashed);
}

// The connection only serves to read the holder's credentials, so it is closed at once; *uid is
// left alone on any error.
int tray_instance_owner(const std::string& path, long* uid) {
    int fd;
    int e = plat_local_connect(path.c_str(), &fd);
    if (e) return e;
    plat_peer peer{};
    e = plat_local_peer(fd, &peer);
    plat_local_close(fd);
    if (e == 0) *uid = peer.uid;
    return e;
}

// Among the listeners whose names start with the prefix, the first one owned by uid that is not
// our own name.
std::string tray_instance_other(const std::string& own_path, long uid) {
    for (const auto& [name, owner] : plat_local_abstract_listeners(PREFIX.c_str()))
        if (name != own_path && long(owner) == uid) return name;
    return "";
}

bool tray_instance_query(const std::string& path, int* major, std::string* program) {
    program->clear();
    int fd;
    if (plat_local_connect(path.c_str(), &fd) != 0) return false;
    plat_peer peer{};
    std::error_code ec;
    if (plat_local_peer(fd, &peer) == 0)
        *program = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec).filename();
    unsigned char b[4];
    put_le32(b, TRAY_INSTANCE_QUERY);
    size_t got = 0;
    // The version counts only when all four bytes arrive within QUERY_WAIT_MS.
    bool ok = plat_local_write(fd, b, sizeof b) == 0 && plat_local_read(fd, b, sizeof b, QUERY_WAIT_MS, &got) == 0 &&
              got == sizeof b;
    plat_local_close(fd);
    if (ok) *major = static_cast<int>(get_le32(b));
    return ok;
}

int tray_instance_claim(const std::string& path, tray_instance* inst) {
    inst->path = path;
    return plat_local_listen(path.c_str(), 0600, -1, &inst->listen_fd);
}

void tray_instance_serve(tray_instance* inst, void (*post)(int id)) {
    const int listener = inst->listen_fd;  // close shuts it down before it goes
    for (;;) {
        int fd;
        if (plat_local_accept(listener, &fd) != 0) return;
        unsigned char b[4];
        size_t got = 0;
        plat_local_read(fd, b, sizeof b, SENDER_QUIET_MS, &got);
        // A connection that gives fewer than four bytes within SENDER_QUIET_MS is dropped without
        // an answer.
        if (got != sizeof b) {
            plat_local_close(fd);
            continue;
        }
        // The query is answered before the credential check, so any user can ask for the version.
        if (get_le32(b) == TRAY_INSTANCE_QUERY) {
            answer_query(inst, fd);
            continue;
        }
        if (!may_command(fd)) {
            plat_local_close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(inst->lock);
            // The descriptor is stored before post, so a close running at the same time still
            // finds it and ends the sender's wait.
            inst->senders.push_back(fd);
        }
        post(static_cast<int>(get_le32(b)));
    }
}

int tray_instance_send(const std::string& path, int command, int wait_ms) {
    int fd;
    int e = plat_local_connect(path.c_str(), &fd);
    if (e) return e;
    unsigned char b[4];
    put_le32(b, static_cast<uint32_t>(command));
    e = plat_local_write(fd, b, sizeof b);
    if (e == 0 && wait_ms != 0) {
        // The instance never answers: the read ends when it closes the socket.
        char c;
        size_t got = 0;
        e = plat_local_read(fd, &c, 1, wait_ms, &got);
        // Any byte that arrives breaks the protocol; a read that ends with no bytes means the
        // instance closed the connection.
        if (e == 0 && got == 1) e = EPROTO;
    }
    plat_local_close(fd);
    return e;
}

void tray_instance_close(tray_instance* inst) {
    if (inst->listen_fd >= 0) {
        // Only a path without '@' is a file to unlink; an abstract name goes with the socket.
        if (inst->path[0] != '@') plat_unlink(inst->path.c_str());
        plat_local_shutdown(inst->listen_fd);
        plat_local_close(inst->listen_fd);
        inst->listen_fd = -1;
    }
    std::lock_guard<std::mutex> hold(inst->lock);
    for (int fd : inst->senders) plat_local_close(fd);
    inst->senders.clear();
}
