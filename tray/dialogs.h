// The main window's dialogs, asked through the pop-up layer (a test script,
// zenity on a desktop, or nobody, which counts as Cancel): Options, which
// holds the virtual COM port's number, and About. Also the one change the
// tray makes to the user's proxy settings at start: local addresses go
// around any proxy.
#pragma once

constexpr char TRAY_VERSION[] = "8.4.0.18513";

// Sets up the virtual COM port with that number (0: make a new pair).
using com_port_setup_fn = void (*)(int number);

void tray_about_dialog();
// Shows the stored port; OK stores the new text and sets the port up.
void tray_options_dialog(com_port_setup_fn setup);
// Keeps the text from its first decimal digit (at most 15 characters) as
// the "COMport" item and sets the port up with its leading number.
void com_port_name_set(const char* text, com_port_setup_fn setup);

// Adds "<local>" to the user's ProxyOverride when it is not there; nothing
// when the Internet Settings key is missing. 1 when the value changed.
int proxy_override_local();
