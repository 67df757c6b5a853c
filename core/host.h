// The host's side of the device record on Linux: identity, platform
// information, the registry backend of the configuration store, the status
// operations, and the small core services the core itself needs.
#pragma once

struct device_record;

int host_vendor_init(device_record* record);
int host_platform_init(device_record* record);
// Registry backend: HKEY_CURRENT_USER\Software\Quorvel\V7310 of the
// file-backed registry, values as UTF-16LE strings (code page 3).
int host_store_init(device_record* record);
int host_upgrade_ops_init(device_record* record);
int host_net_ops_init(device_record* record);
int host_status_ops_init(device_record* record);

void core_status_set(int code, int argument, const char* text);
void core_status_notify();
void core_host_start_hook();
void core_host_stop_hook();
// Seconds since the first call (which returns 1).
unsigned long core_uptime();
// Item Serial, cached once it is known.
const char* core_serial();
