// The device core's process-wide words, in a leaf every core file may use: the
// installed device record (core/device.h), the stop flag, and the
// configuration-changed word. Any thread may read them at any time.
#pragma once

struct device_record;

// The installed record, or null.
device_record* core_record();
// Installs the record (null: none). core_entry and core_release call it.
void core_record_install(device_record* record);

// Set once the core is asked to stop (core_on_signal); never cleared.
int core_stop_flag();
void core_stop_set();

// The configuration-changed word: bit 0 by signal type -1, bit 1 by a change
// of item WBAddr.
unsigned core_config_changed();
void core_config_changed_set(unsigned bits);
void core_config_changed_clear(unsigned bits);
