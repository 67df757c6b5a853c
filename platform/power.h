// Starting the host's restart and upgrade scripts.
//
// The device's reboot and upgrade operations end by starting a script as a
// process of its own, named by a command line in the host's form: the script's
// path in double quotes. This is the one place that starts it, so tests replace
// the starter and see the command line instead of a process.
//
// Not done here: waiting for the script, or reading its result. The scripts
// are written for a Windows host; on Linux the quoted path names no program
// and the start fails, which the callers log.
#pragma once

// Starts the command line; 0, or a Win32-style error number.
using plat_command_starter = int (*)(const char* command_line);

int plat_start_command(const char* command_line);
// Installs another starter (null: the default); returns the one it replaces.
plat_command_starter plat_set_command_starter(plat_command_starter starter);
