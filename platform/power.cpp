#include "platform/power.h"

#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

// The program named by a command line: the quoted path, or the text up to the
// first blank.
std::string program_of(const char* command_line) {
    std::string s = command_line;
    if (!s.empty() && s[0] == '"') {
        size_t end = s.find('"', 1);
        return s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return s.substr(0, s.find(' '));
}

// Detached, as the host starts it; a thread of its own reaps it.
int spawn_detached(const char* command_line) {
    std::string program = program_of(command_line);
    if (program.empty()) return FL_ERROR_FILE_NOT_FOUND;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (err) return plat_error_from_errno(err);
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return 0;
}

std::atomic<plat_command_starter> g_starter{spawn_detached};

}  // namespace

int plat_start_command(const char* command_line) { return g_starter.load()(command_line); }

plat_command_starter plat_set_command_starter(plat_command_starter starter) {
    return g_starter.exchange(starter ? starter : spawn_detached);
}
