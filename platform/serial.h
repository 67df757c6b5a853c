// Serial lines on Linux: a pseudo-terminal pair stands in for a virtual port
// pair. The program keeps the master; applications open the slave (through a
// stable link to it) as they would a serial device.
//
// The master runs in packet mode with EXTPROC on the slave, so every termios
// change the application makes shows up as a status notice on the master;
// the settings themselves are read with tcgetattr on the master, which sees
// the slave's. A pty has no modem lines and no break, and the kernel keeps it
// at eight data bits without parity: those stay the caller's business.
//
// Results: 0, or a Win32-style error number (platform/errors.h); reads and
// writes return a count or -1 with the error in plat_last_error (10035 when
// nothing is ready).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct plat_pty {
    int master = -1;
    // Our own handle on the slave: without it the master reports a hang-up
    // whenever no application has the port open.
    int slave = -1;
    std::string slave_path;
    // What a link to the port names: this process's own handle on the slave
    // (/proc/<pid>/fd/<slave>). Opening it opens the slave while this process
    // holds it (the user's programs may, as the process is dumpable), and
    // fails once it is gone: no pty number the system may give to another
    // user's next pty is ever named.
    std::string link_target;
};

// A new pair: the master non-blocking in packet mode, the slave raw.
int plat_pty_open(plat_pty* out);
void plat_pty_close(plat_pty* pty);

// The settings a pty carries (speed, stop bits, flow control).
struct plat_line_settings {
    uint32_t baud = 0;
    bool two_stop_bits = false;
    bool rtscts = false;
    bool xonxoff = false;
    bool operator==(const plat_line_settings&) const = default;
};
// fd is a tty (either end of a pty, or a real serial device).
int plat_line_get(int fd, plat_line_settings* out);
// Changes only the settings above; 87 for a speed the system does not know.
int plat_line_set(int fd, const plat_line_settings& s);

// One packet-mode read of the master: data bytes (>0), or 0 with *status set
// to the notice byte when the read carried a status notice only.
long plat_pty_read(const plat_pty& pty, uint8_t* buf, size_t cap, uint8_t* status);
long plat_fd_write(int fd, const uint8_t* data, size_t n);

// Points link at target, replacing whatever link is there (never a file or
// folder). The link's folder must be the caller's own, which only the caller
// may write, in a folder of the caller's or root's which no one else may
// write or which is sticky: made (mode 0700) when missing, else refused (5)
// unless it is so, so that no other user can place, hold or replace a name
// in it.
int plat_link_replace(const std::string& target, const std::string& link);
// Removes link when it is a symbolic link pointing at target (another's link,
// a file or a folder stays). 0 or an error number.
int plat_link_remove(const std::string& target, const std::string& link);
// At the process's end: every link plat_link_replace made and nothing
// removed yet is removed, and none is made after (5). A link names this
// process's own handle, which leads nowhere once it is gone.
void plat_links_release();
