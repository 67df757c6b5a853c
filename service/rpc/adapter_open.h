// A descriptor of one of the caller's adapters, for the frames the tray's
// TAP thread and tapcord move: asked of the service first ("tapmgr open
// <connection name> [offload]", the descriptor passed with the answer),
// since /dev/net/tun may be root's alone (a machine without udev, a
// container) while the service may always open it; opened here only when no
// service answers or the service has no such command (an older one), or when
// the interface has no connection name to ask for. A descriptor handed over
// is used only when it is the interface asked for, with the header asked for.
#pragma once
#include <string>

// The interface's descriptor (non-blocking; *offload, asked for, says
// whether it carries the virtio-net header with the offloads), or -1 with
// *err (a Win32-style number: 2 no such adapter, 5 refused, 995 disabled,
// ...) and *why: what stands in the way and what to do, for the user.
int rpc_adapter_open(const std::string& socket_path, const char* ifname, bool* offload, int* err, std::string* why);
