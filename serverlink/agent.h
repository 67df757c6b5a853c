// The device agent: module 0 of the server-link thread's connection. It
// names the device to the server, turns link events into log lines and
// status-line characters, and serves the server's device requests (SYSLOG,
// CONFIG and BACKUP reads; LOGO and CONFIG writes; REBOOT).
//
// Write requests are process-wide, one at a time; their buffers are capped
// (1 MB for a logo, 64 KB for a configuration). FIRMWARE is refused: there
// is no upgrade receiver in this program.
#pragma once
#include <cstddef>
#include <cstdint>

#include "serverlink/modules.h"

extern const ks_agent_ops ks_device_agent_ops;

struct ks_agent_identity {
    uint16_t service_id;
    uint16_t sub_id;
    uint8_t key[16];
    uint8_t key_byte;
    char name[KS_MAX_MODULE_NAME + 1];
};
// The calling thread's identity, from the device record.
ks_agent_identity* ks_agent_identity_get();
// Logs out the browser session unless a transfer is in progress: 0, or -1
// to try again later.
int ks_zid_forced_logout();
// Process-wide count of device-request transfers in progress.
int ks_transfer_count();
// A logo notice for module 0: asks for the logo unless it is the one kept
// (null name: removes the logo).
void ks_zid_update_logo(ks_zid_module* m, const char* name, size_t len, uint32_t value);
