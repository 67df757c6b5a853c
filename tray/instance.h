// The running instance's control socket: the single-instance check and the
// way a later start reaches the first (the "-exit" and "-browse" requests).
//
// The first instance listens on its instance name; a later one connects and
// sends one command id of the main window. The first keeps a sender's
// connection until it closes the socket, so a sender can wait for it to end.
// Commands are taken only from the instance's own user (and root); a version
// query is answered to anyone.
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

// The instance socket of a program folder: an abstract socket named after
// the program's instance path ("@Fernlock:" and the path, or its hash when
// the name would be too long). Abstract names belong to a network
// namespace, as the adapter and routes a tray makes do: trays in different
// namespaces never meet. Any local user can take such a name, so it carries
// only a user's own later starts' commands, checked by the user's
// credentials; which tray runs on the machine is the service's to say (the
// tray's hold, tray/service_client.h).
std::string tray_instance_path(const std::string& program_folder);

// 0 when this process is now the first instance; EADDRINUSE when another
// runs; another errno when the socket cannot be made.
int tray_instance_claim(const std::string& path, tray_instance* inst);
// The user of the process that holds the instance: 0 and *uid; ENOENT or
// ECONNREFUSED when none holds it (any more).
int tray_instance_owner(const std::string& path, long* uid);
// Hands each command a later instance of the same user sends to post(id)
// until the instance is closed. Runs on a thread of its own.
void tray_instance_serve(tray_instance* inst, void (*post)(int id));
// Sends a command to the running instance and waits at most wait_ms (0: not
// at all) for it to end. 0 when it ended in time (or, without a wait, when
// the command went); ETIMEDOUT when it still runs; ENOENT/ECONNREFUSED when
// none runs.
int tray_instance_send(const std::string& path, int command, int wait_ms);
// A running instance of another installation (another program folder) in
// this network namespace, of that user's, or "".
std::string tray_instance_other(const std::string& own_path, long uid);
// Asks an instance for its major version; *program is the file name of the
// program behind the socket (empty when unknown, as for another user's).
// False when it gave no version.
bool tray_instance_query(const std::string& path, int* major, std::string* program);
// Gives the name up; waiting senders see the instance end.
void tray_instance_close(tray_instance* inst);
