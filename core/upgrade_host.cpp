// The host's upgrade and reboot operations: the files of a package and the
// scripts that put them into place, all inside the install folder.
//
// Every file is written under a temporary name created afresh (O_EXCL, so a
// planted file or link is never written through; O_NOFOLLOW, mode 0600) and
// renamed to its own name only once complete, so a name never holds half a
// file.
#include "core/device.h"
#include "core/log.h"
#include "core/upgrade.h"
#include "platform/power.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// The script is built under its temporary name while the package arrives and is published only at
// commit.
constexpr char UPDATE_SCRIPT[] = "TCUPDATE.BAT";
constexpr char REBOOT_SCRIPT[] = "TCREBOOT.BAT";
// Pauses with loopback pings around stopping the service. Each file's DEL and REN lines follow,
// and then UPDATE_TAIL restarts the service.
constexpr char UPDATE_HEAD[] =
    "ping -n 10 127.0.0.1\nnet stop WardboxEmbedded\nsc stop WardboxEmbedded\nping -n 10 127.0.0.1\n";
constexpr char UPDATE_TAIL[] = "net start WardboxEmbedded\nsc start WardboxEmbedded\n";
// %d takes host_reboot's seconds as the count of the first ping.
constexpr char REBOOT_TEXT[] =
    "ping -n %d 127.0.0.1\nnet stop WardboxEmbedded\nsc stop WardboxEmbedded\nping -n 10 127.0.0.1\n"
    "net start WardboxEmbedded\nsc start WardboxEmbedded\n";
// This value is negative, so upgrade_rx_close logs the commit as failed and does not reboot.
constexpr int START_FAILED = -98;

// Device names the host's file system reserves.
constexpr const char* RESERVED_NAMES[] = {"CON", "PRN", "AUX", "NUL"};
// Only the first three letters are compared, case-insensitively, so any name beginning COM or LPT
// is refused.
constexpr const char* RESERVED_PREFIXES[] = {"COM", "LPT"};

// One package in progress.
struct upgrade_job {
    std::string folder;
    // The descriptor of the install folder. Every file operation of the job is made relative to
    // it.
    int dir;
    // The script's temporary file. It is -1 once commit or abort has taken it, so end_job does not
    // close it twice.
    int script;
    // Any failed script write clears this flag, and commit then returns -1 without starting the
    // script.
    bool script_ok;
};

struct upgrade_file {
    int fd;
    int index;
};

std::string install_folder() {
    device_record* rec = core_record();
    return rec && rec->platform.install_dir[0] ? rec->platform.install_dir : ".";
}

int open_folder(const std::string& folder) {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string temp_name(const std::string& name) { return name + ".tmp"; }

// A fresh temporary file for `name`; -1 when it cannot be created.
int temp_create(int dir, const std::string& name) {
    std::string tmp = temp_name(name);
    // A leftover from an earlier run is removed first, since otherwise the O_EXCL create would
    // fail. Unlinking a link removes only the link.
    unlinkat(dir, tmp.c_str(), 0);
    return openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Closes the finished temporary file and moves it over `name`: 0 or -1.
int temp_publish(int dir, int fd, const std::string& name) {
    // The fsync comes before the rename, so the name never points at data not yet on disk. A
    // failed close also counts as failure.
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && renameat(dir, temp_name(name).c_str(), dir, name.c_str()) == 0 ? 0 : -1;
}

void remove_both(int dir, const std::string& name) {
    unlinkat(dir, name.c_str(), 0);
    unlinkat(dir, temp_name(name).c_str(), 0);
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        // Interrupted writes are retried and short writes are continued. A write that returns zero
        // counts as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

void script_line(upgrade_job* job, const std::string& text) {
    // Errors are latched in script_ok rather than returned, so callers keep writing and commit
    // checks the flag once.
    if (!write_all(job->script, text.data(), text.size())) job->script_ok = false;
}

std::string temp_file_name(int index) { return "TCTEMP" + std::to_string(index) + ".BIN"; }

// The host's command line for a script of the folder: the quoted path.
std::string command_line(const std::string& folder, const char* script) {
    // With the folder "." this gives .\TCUPDATE.BAT wrapped in double quotes.
    return "\"" + folder + "\\" + script + "\"";
}

bool reserved(const char* name) {
    for (const char* r : RESERVED_NAMES)
        if (strcasecmp(name, r) == 0) return true;
    for (const char* p : RESERVED_PREFIXES)
        if (strncasecmp(name, p, 3) == 0) return true;
    return false;
}

void end_job(upgrade_job* job) {
    if (job->script >= 0) close(job->script);
    close(job->dir);
    delete job;
}

void* host_begin() {
    upgrade_job* job = new (std::nothrow) upgrade_job{install_folder(), -1, -1, true};
    if (!job) return nullptr;
    job->dir = open_folder(job->folder);
    if (job->dir >= 0) {
        // A published script from an earlier package is removed before the new one is begun.
        unlinkat(job->dir, UPDATE_SCRIPT, 0);
        job->script = temp_create(job->dir, UPDATE_SCRIPT);
    }
    if (job->script < 0) {
        log_error("Cannot create %s", UPDATE_SCRIPT);
        if (job->dir >= 0) close(job->dir);
        delete job;
        return nullptr;
    }
    script_line(job, UPDATE_HEAD);
    return job;
}

void* host_file_open(void* handle, int index, const char* name, uint32_t) {
    upgrade_job* job = static_cast<upgrade_job*>(handle);
    if (reserved(name)) {
        log_error("U%d: reserved name: %s", index, name);
        return nullptr;
    }
    // The DEL line is written before the temporary file exists. If creating that file fails, the
    // package fails and host_abort removes the script.
    script_line(job, std::string("DEL ") + name + "\n");
    std::string temp = temp_file_name(index);
    int fd = temp_create(job->dir, temp);
    if (fd < 0) {
        log_error("Cannot create temporary file %s", temp.c_str());
        return nullptr;
    }
    script_line(job, "REN " + temp + " " + name + "\n");
    upgrade_file* f = new (std::nothrow) upgrade_file{fd, index};
    // If allocation fails, the descriptor is closed and null is returned. TCTEMP<index>.BIN.tmp
    // then stays on disk until host_abort removes it.
    if (!f) close(fd);
    return f;
}

int host_file_write(void*, void* file, const void* data, size_t len) {
    // Returns 0 on success and 1 on any write failure, which take treats as a write error.
    return write_all(static_cast<upgrade_file*>(file)->fd, data, len) ? 0 : 1;
}

int host_file_close(void* handle, void* file) {
    upgrade_job* job = static_cast<upgrade_job*>(handle);
    upgrade_file* f = static_cast<upgrade_file*>(file);
    // Publishes TCTEMP<index>.BIN.tmp as TCTEMP<index>.BIN. The record is freed whether or not
    // that succeeded.
    int r = temp_publish(job->dir, f->fd, temp_file_name(f->index));
    delete f;
    return r == 0 ? 0 : 1;
}

int host_commit(void* handle, const char*) {
    upgrade_job* job = static_cast<upgrade_job*>(handle);
    script_line(job, UPDATE_TAIL);
    int fd = job->script;
    // temp_publish closes the descriptor, so it is taken from the job before end_job runs.
    job->script = -1;
    bool ok = temp_publish(job->dir, fd, UPDATE_SCRIPT) == 0 && job->script_ok;
    // The command is built before end_job frees the job that owns the folder text.
    std::string command = command_line(job->folder, UPDATE_SCRIPT);
    end_job(job);
    // Returns -1 when publishing or a script line failed. The job has already ended, and
    // upgrade_rx_close does not call abort after a commit.
    if (!ok) return -1;
    int err = plat_start_command(command.c_str());
    if (err) {
        log_error("CreateProcess(%s) failed: %lu", command.c_str(), static_cast<unsigned long>(err));
        return START_FAILED;
    }
    log_info("Run upgrade command: %s", command.c_str());
    return 0;
}

void host_abort(void* handle, int file_count) {
    upgrade_job* job = static_cast<upgrade_job*>(handle);
    if (job->script >= 0) close(job->script);
    job->script = -1;
    remove_both(job->dir, UPDATE_SCRIPT);
    // upgrade.cpp also counts skip records and the trailer, so some of these indexes have no file.
    // Failed unlinks are ignored.
    for (int i = 1; i <= file_count; i++) remove_both(job->dir, temp_file_name(i));
    end_job(job);
}

int host_reboot(int seconds) {
    std::string folder = install_folder();
    int dir = open_folder(folder);
    int fd = dir >= 0 ? temp_create(dir, REBOOT_SCRIPT) : -1;
    bool ok = false;
    if (fd >= 0) {
        // The 16 spare bytes hold the digits that replace %d, which are at most 11 for an int.
        char text[sizeof REBOOT_TEXT + 16];
        int n = snprintf(text, sizeof text, REBOOT_TEXT, seconds);
        ok = write_all(fd, text, size_t(n));
        ok = temp_publish(dir, fd, REBOOT_SCRIPT) == 0 && ok;
    }
    if (dir >= 0) close(dir);
    if (!ok) {
        log_error("Could not create reboot script");
        return -1;
    }
    std::string command = command_line(folder, REBOOT_SCRIPT);
    int err = plat_start_command(command.c_str());
    if (err) {
        log_error("CreateProcess(%s) failed: %lu", REBOOT_SCRIPT, static_cast<unsigned long>(err));
        return -1;
    }
    return 0;
}

}  // namespace

// The initialisation is positional, so its order must match the member order of upgrade_ops.
const upgrade_ops upgrade_host_table = {
    nullptr,         nullptr,     host_begin,  host_file_open, host_file_write,
    host_file_close, host_commit, host_abort,  host_reboot,
};
