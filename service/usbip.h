// USB/IP attach and detach for the tray's users (procedure 6 of the local
// interface): only root may attach a remote USB device to the machine's
// virtual host controller, so the service runs the USB/IP tool for them.
//
// attach HOST PORT BUSID runs "<usbip> --tcp-port PORT attach -r HOST -b
// BUSID" and learns the controller port the tool recorded for it (a file
// "port<N>" in the tool's state folder holding "HOST PORT BUSID"); the port
// is kept with the caller. detach HOST PORT BUSID runs "<usbip> detach -p N"
// with the port that caller's attach reported, so one user never detaches
// another's device and a detach never guesses. Host (an IPv4 address or a
// host name), port (1 to 65535) and bus id ("1-1.2") are checked first: 87.
// status HOST PORT BUSID answers 0 while that caller's attached device is in
// use on its controller port (the controller's "status" files: the port's
// row with state 6, used), else 1168, and the attach is forgotten: the
// caller's supervisor attaches again, as it starts a tool again that ended.
// While a user's attach to a device address lasts, the service's own
// sockets reach that address through the user's routing table
// (route_device_reach): the tool connects as root.
// Results: the tool's exit code, 1168 when no attach of this caller is known,
// 1627 when the tool attached but recorded no port, 259 when it ran too long.
#pragma once
#include <cstdio>
#include <string>

struct usbip_context {
    long caller_uid;
    FILE* out;                  // the service's messages
    std::string tool_folder;    // a "usbip" there is used, else the one on PATH
    std::string state_folder;   // where the tool records its ports
    int wait_ms;
    std::string controller_folder;  // the virtual host controller's sysfs folder
};

// argv[0] is ignored; argv[1] is "attach", "status" or "detach".
int usbip_run(const usbip_context& ctx, int argc, const char* const* argv);
// Detaches every device attached for the context's caller (its tray ended).
void usbip_user_detach(const usbip_context& ctx);
// Forgets every recorded attach (tests).
void usbip_forget_all();
