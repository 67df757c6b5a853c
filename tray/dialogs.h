// The main window's dialogs, asked through the pop-up layer (a test script,
// zenity on a desktop, or nobody, which counts as Cancel): Options, which
// holds the virtual COM port's number, and About. Also the one change the
// tray makes to the user's proxy settings at start: local addresses go
// around any proxy.
#pragma once
#include <string>

#include "service/rpc/rpc.h"

constexpr char TRAY_VERSION[] = "8.4.0.18513";

// Sets up the virtual COM port with that number (0: make a new pair).
using com_port_setup_fn = void (*)(int number);

void tray_about_dialog();
// Shows the stored port; OK stores the new text and sets the port up. A
// text that names no port is refused with the reason, and asked again.
void tray_options_dialog(com_port_setup_fn setup);
// What is wrong with a COM port text the user typed ("" when it is fine):
// a number from 1 to 255, with or without "COM" before it, or nothing at all
// (the number is then chosen when the port pair is made).
constexpr int COM_PORT_FIRST = 1, COM_PORT_LAST = COM_PORT_NUMBER_MAX;
std::string com_port_text_problem(const char* text);
// Keeps the text from its first decimal digit (at most 15 characters) as
// the "COMport" item and sets the port up with its leading number.
void com_port_name_set(const char* text, com_port_setup_fn setup);

// Adds "<local>" to the user's ProxyOverride when it is not there; nothing
// when the Internet Settings key is missing. 1 when the value changed.
int proxy_override_local();
