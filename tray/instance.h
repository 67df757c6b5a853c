// The running instance's control socket: the single-instance check and the
// way a later start reaches the first (the "-exit" and "-browse" requests).
//
// The first instance listens on its instance path; a later one connects and
// sends one command id of the main window. The first keeps a sender's
// connection until it closes the socket, so a sender can wait for it to end.
#pragma once
#include <mutex>
#include <string>
#include <vector>

// The command id that asks for the instance's version instead: the answer is
// its major version as four bytes.
constexpr int TRAY_INSTANCE_QUERY = 0;

struct tray_instance {
    int version_major = 0;  // what this instance answers to a query
    int listen_fd = -1;
    std::mutex lock;           // senders: the serving thread adds, close takes
    std::vector<int> senders;  // kept open until close, so senders can wait
    std::string path;
};

// One instance per program folder and user: the socket's path in the
// runtime folder ($FL_TRAY_RUN_DIR, else $XDG_RUNTIME_DIR, else /tmp).
std::string tray_instance_path(const std::string& program_folder);

// 0 when this process is now the first instance; EADDRINUSE when another
// runs; another errno when the socket cannot be made.
int tray_instance_claim(const std::string& path, tray_instance* inst);
// Hands each command a later instance sends to post(id) until the instance
// is closed. Runs on a thread of its own.
void tray_instance_serve(tray_instance* inst, void (*post)(int id));
// Sends a command to the running instance and waits at most wait_ms (0: not
// at all) for it to end. 0 when it ended in time (or, without a wait, when
// the command went); ETIMEDOUT when it still runs; ENOENT/ECONNREFUSED when
// none runs.
int tray_instance_send(const std::string& path, int command, int wait_ms);
// The socket of a running instance of another installation (another
// program folder) in the same runtime folder, or "".
std::string tray_instance_other(const std::string& own_path);
// Asks an instance for its major version; *program is the file name of the
// program behind the socket (empty when unknown). False when it gave no
// version.
bool tray_instance_query(const std::string& path, int* major, std::string* program);
// Removes the socket; waiting senders see the instance end.
void tray_instance_close(tray_instance* inst);
