// The tray icon: a StatusNotifierItem on the user's session bus with its
// context menu over com.canonical.dbusmenu, and balloons as desktop
// notifications (org.freedesktop.Notifications).
//
// Without a session bus the icon is headless: every change of icon, tooltip
// and balloon is written as one line to the log stream and nothing fails.
// A notification area that appears later (a StatusNotifierWatcher taking its
// name) gets the item registered again.
//
// A balloon that no notification service takes is carried by the tooltip
// until the next balloon.
//
// Used on the window thread only: it waits for tray_icon_fd and then calls
// tray_icon_process. Icons are theme names (found in the installed hicolor
// theme, the folder FL_ICON_THEME_PATH names, or the folder of an icon file
// given); no pixmaps are sent. A notification has the title as its summary
// and the icon's file from that folder. The taskbar's geometry has no
// counterpart on the bus.
#pragma once
#include <cstdio>

// Commands the menu gives (the main window's command ids).
enum : int {
    TRAY_CMD_DEFAULT = 103,  // activation of the icon itself
    TRAY_CMD_ABOUT = 104,
    TRAY_CMD_EXIT = 105,
    TRAY_CMD_OPTIONS = 32775,
};

// Icons: 0 the program, 1 normal (ready, no device connection), 2 a problem
// (service down or not allowed, adapter error, console port taken), 3 the
// link to Keystead being made, 4 a device connection up. Each is a theme
// icon of its own ("fernlock-idle" ...), shipped in the hicolor theme.
enum : int {
    TRAY_ICON_PROGRAM = 0,
    TRAY_ICON_NORMAL = 1,
    TRAY_ICON_ERROR = 2,
    TRAY_ICON_CONNECTING = 3,
    TRAY_ICON_CONNECTED = 4,
};

struct tray_icon_config {
    const char* title;    // product name, the item's title
    const char* tooltip;  // first tooltip
    int icon;             // first icon
    // A chosen menu command; shift is 1 when the choice came with Shift held.
    void (*command)(void* ctx, int id, int shift);
    void* ctx;
    FILE* log;  // the headless log (and bus errors)
};

struct tray_icon;
// Never null: an icon on the bus, or a headless one.
tray_icon* tray_icon_create(const tray_icon_config& config);
void tray_icon_destroy(tray_icon* icon);
bool tray_icon_headless(const tray_icon* icon);
// The bus name the item took ("org.kde.StatusNotifierItem-<pid>-1"), or "".
const char* tray_icon_bus_name(const tray_icon* icon);

void tray_icon_set_icon(tray_icon* icon, int index);
// Cut to 127 characters on a character boundary.
void tray_icon_set_tooltip(tray_icon* icon, const char* text);
// An empty text closes the balloon still showing.
void tray_icon_show_balloon(tray_icon* icon, const char* text, int timeout_s);

// Switches a menu item off (a click on it does nothing) or on again; panels
// are told at once.
void tray_icon_enable_command(tray_icon* icon, int id, bool on);

// Gives a menu item a text of its own; false for an id the menu lacks.
bool tray_icon_set_command_text(tray_icon* icon, int id, const char* text);
// The icon by theme name, or from an icon file (a path: its folder becomes
// the item's theme path, its name without extension the icon's name). The
// next tray_icon_set_icon with another index does not undo it.
void tray_icon_set_icon_name(tray_icon* icon, const char* name_or_file);
// The icon's theme name now, and the item's theme path.
const char* tray_icon_get_icon(const tray_icon* icon);
const char* tray_icon_theme_path(const tray_icon* icon);
// What activating the icon gives: a command id (TRAY_CMD_DEFAULT at first)
// or, by_position, the command of that menu position. false for an item the
// menu lacks (nothing changes).
bool tray_icon_set_default_item(tray_icon* icon, int item, bool by_position);
int tray_icon_get_default_item(const tray_icon* icon, bool* by_position);
// Where chosen commands go from now on.
void tray_icon_set_target(tray_icon* icon, void (*command)(void* ctx, int id, int shift), void* ctx);
// Hides the icon (status Passive, which notification areas leave out), and
// shows it again (its status back, registered with the notification area
// again); true when the item is on the bus.
bool tray_icon_hide(tray_icon* icon);
bool tray_icon_show_again(tray_icon* icon);

// The descriptor to wait on for reading (-1 when headless).
int tray_icon_fd(const tray_icon* icon);
// Handles whatever the bus has; menu choices reach the command callback.
// False once the session bus has gone (the desktop session ended); a
// headless icon is always true.
bool tray_icon_process(tray_icon* icon);
