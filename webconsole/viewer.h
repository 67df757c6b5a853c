// The viewer launcher: starts a viewer program for a service of a connected
// device when the portal asks ('J'), and lists the viewers found.
//
// Viewers are xfreerdp (remote desktop), vncviewer (VNC), putty or ssh in a
// terminal (terminal sessions) and xdg-open (file shares), found on PATH. Each
// row's command is a list of words; every word is expanded on its own and the
// result is started from an argument vector, never through a shell, so no
// value can add a word or a command. Host, port, user, password and path are
// checked first: a value with shell or option characters (a leading '-',
// blanks, quotes, ';', '&', '|', '$', '`', ...) is refused and never reaches a
// process.
// Remote-desktop credentials (rows with VIEWER_CREDENTIALS): the user goes
// on the command line, the password only through the viewer's standard input
// (xfreerdp's "/from-stdin:force" asks for the domain, left empty, and the
// password there), so it is in no process's arguments and in no file.
// The VNC viewer takes a password only from a password file: it is written
// (in the VNC file form, mode 0600, in the data folder) for the one start,
// named with "-passwd", and removed after VIEWER_SECRET_LIFE_MS.
// A password that goes either way may hold any printable character; no row
// puts one on a command line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    VIEWER_LOCAL_ONLY = 1,   // only when the request may use a local port
    VIEWER_ALWAYS_PORT = 2,  // a browser-access port even for non-127 hosts
    VIEWER_MARKED_PORT = 4,  // ask for a marked (short idle) port
    VIEWER_CREDENTIALS = 8,  // remote-desktop credentials, the password on standard input
};

// Results of viewer_launch besides 0 and a process start error.
enum : int {
    VIEWER_OOM = 1,
    VIEWER_BAD_FORMAT = 2,
    VIEWER_REFUSED = 87,
};

struct viewer_def {
    const char* service;
    const char* alternative;  // null: the service
    uint32_t flags;
    const char* title;
    const char* program;      // searched on PATH
    const char* command;      // words separated by blanks; argv[0] is the program found
    const char* password_file_option;  // null: the viewer takes no password file
};
constexpr unsigned VIEWER_SECRET_LIFE_MS = 5000;
// A VNC password file's 8 bytes: the password's first 8 bytes (zero-padded)
// DES-encrypted with the fixed key of the VNC file form.
void viewer_vnc_password(const char* password, uint8_t out[8]);

struct viewer_request {
    const char* service;
    const char* host;
    const char* port;
    const char* real_host;  // before a browser-access port replaced them; null: host, port
    const char* real_port;
    const char* user;
    const char* password;
    const char* path;
};

// The first row for service (or alternative name) whose program is on PATH;
// *program gets its full path. Rows with VIEWER_LOCAL_ONLY are passed over
// unless the request may use a local port. Null when none.
const viewer_def* viewer_find(const char* service, std::string* program, bool local_port);
// One "J@;service\talternative\ttitle" line per row whose program is found.
void viewer_list_send(void (*send)(void* user, const char* line), void* user);
// Checks the request, expands the row's words and starts the program without
// waiting. 0, or VIEWER_* with *text set ("OOM", "Bad service command format",
// "Refused name"), or the start error.
int viewer_launch(const viewer_def* row, const std::string& program, const viewer_request& req, std::string* text);

// Starts words[0] with the words as its arguments, logged "NP Exec: <shown>"
// (the caller's text, the password's characters as '*'). wait_ms 0 does not
// wait (result 0 or the start error); else the exit code ("NP exited with
// error %d" when not 0). With input, the text is the program's standard
// input and nothing waits.
int viewer_run(uint32_t wait_ms, uint32_t flags, const std::vector<std::string>& words, const std::string& shown,
               const std::string* input);

// Expands one template: %name% variables (exe, proto, host, port, real_host,
// real_port, path, user*, pass*, url, url_nc; others written back), "%%",
// {optional groups} dropped with the blanks before them when no variable in
// them gave text (nesting up to 10), trailing blanks removed. The password's
// place in the result is reported for masking. false on a bad template.
struct viewer_expansion {
    std::string text;
    size_t password_at;
    size_t password_len;
};
bool viewer_expand(const char* templ, const std::string& program, const viewer_request& req, viewer_expansion* out);
// A value a viewer may get: no option start, no shell or control characters.
bool viewer_value_ok(const char* value, bool allow_slash);

// Points the browser sessions' viewer hooks ('J', the viewer list) at the launcher.
void viewer_install_hooks();
