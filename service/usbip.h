// USB/IP attach and detach for the tray's user (procedure 6 of the local
// interface): only root may attach a remote USB device to the machine's
// virtual host controller, so the service does it for the user it works for.
//
// attach HOST PORT BUSID: the service itself connects to HOST:PORT with the
// user's mark (platform/device_socket.h), so that the user's routing rule
// takes the connection through the user's table and the packet filter lets
// it out of the user's adapter, while no other socket of root's ever meets
// either; it asks the device for BUSID (the USB/IP import request) and hands
// the connection to a free port of the controller of the device's speed (the
// controller's "attach" file); the port is kept with the caller. detach HOST
// PORT BUSID writes that caller's port to the controller's "detach" file, so
// one user never detaches another's device and a detach never guesses.
// status HOST PORT BUSID answers 0 while that caller's attached device is in
// use on its controller port (the controller's "status" files: the port's
// row with state 6, used), else 1168, and the attach is forgotten: the
// caller's supervisor attaches again.
// HOST is an IPv4 address (the device's address in the tray's stack), never
// one inside a network the host is connected to or an address of the host
// (5, with a log line); port 1 to 65535 and the bus id ("1-1.2") are checked
// first: 87.
// Results: 0; 1168 when no attach of this caller is known; 1225 when the
// device could not be reached, 1460 when it did not answer in time; 1167
// when it does not offer that bus id; 1627 when the controller has no free
// port or refused the connection.
#pragma once
#include <cstdio>
#include <string>

struct usbip_context {
    long caller_uid;
    FILE* out;                      // the service's messages
    int wait_ms;                    // for the device's connection and answer
    std::string controller_folder;  // the virtual host controller's sysfs folder
};

// argv[0] is ignored; argv[1] is "attach", "status" or "detach".
int usbip_run(const usbip_context& ctx, int argc, const char* const* argv);
// Detaches every device attached for the context's caller (its tray ended).
void usbip_user_detach(const usbip_context& ctx);
// Forgets every recorded attach (tests).
void usbip_forget_all();
