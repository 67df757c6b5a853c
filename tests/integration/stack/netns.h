// A network namespace holding only lo and one TAP interface (no default
// route), with helpers that run programs inside it. The namespace and every
// process started in it go away with the object.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/read_file.h"

struct run_result {
    int rc;
    std::string out;  // standard output and error together
};

// Runs argv (no shell) and waits at most timeout_s; rc -1 when it was killed.
run_result run_argv(const std::vector<std::string>& argv, int timeout_s = 30);
bool have_tool(const std::string& name);

class netns {
  public:
    netns();  // check ok() afterwards
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& dir() const { return dir_; }  // a private temporary folder

    // A shell command inside the namespace.
    run_result sh(const std::string& cmd, int timeout_s = 30);
    // A background program inside the namespace, output to a file in dir().
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out_name);
    // SIGTERM, then SIGKILL after a grace period; the exit status.
    int stop(pid_t pid, int grace_ms = 5000);
    // Waits until the file holds the text; false after timeout_ms.
    bool wait_for(const std::string& out_name, const std::string& text, int timeout_ms = 5000);

  private:
    std::string name_, dir_;
    bool ok_ = false;
    std::vector<pid_t> children_;
};
