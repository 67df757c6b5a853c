// The tray program's shell: its options and the tooltip it composes from the
// shared state.
#pragma once
#include <string>
#include <vector>

#include "tray/shared.h"

enum tray_option { OPT_START, OPT_STOP, OPT_INSTALL, OPT_REMOVE, OPT_EXIT, OPT_BROWSE, OPT_COUNT };

// Words that start with '-' are compared case-blind with each option name
// over the name's length (so -Exitnow is "exit"); the first word without a
// dash ends the scan; unknown options are skipped.
void tray_parse_options(int argc, char** argv, bool flags[OPT_COUNT]);
// The command line the device core gets: argv without the words that set
// the options above (null-terminated; the texts are argv's own).
std::vector<char*> tray_core_arguments(int argc, char** argv);

struct tray_status {
    int icon;
    std::string tooltip;
    std::string balloon;  // empty: none
};
// serial: the serial session's status text ("COM<n>: ... [name]"); usbip:
// the USB/IP attach text ("peer device [name]" entries joined by ';'). While
// all is well the tooltip shows the port and session name, and the names of
// the attached USB devices, each on a line of its own. problem: any other
// problem to show, after those of the shared state ("" none), and detail,
// the notification's text for it ("" the problem's own). adapter_problem:
// why the adapter cannot be used, shown with its error ("" unknown: the
// adapter went away or was disabled).
tray_status tray_status_compose(const tray_shared& shared, bool adapter_error, const std::string& serial = "",
                                const std::string& usbip = "", const std::string& problem = "",
                                const std::string& detail = "", const std::string& adapter_problem = "");
// The tooltip's two lines; empty when there is nothing to show.
std::string tray_serial_line(const std::string& serial);
std::string tray_usb_line(const std::string& usbip);
