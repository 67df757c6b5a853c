#include "tray/icon.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/folders.h"
#include "platform/session_bus.h"

namespace {

constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_IFACE[] = "org.kde.StatusNotifierItem";
constexpr char MENU_PATH[] = "/MenuBar";
constexpr char MENU_IFACE[] = "com.canonical.dbusmenu";
constexpr char WATCHER[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";
constexpr char WATCHER_MATCH[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
constexpr char NOTIFY[] = "org.freedesktop.Notifications";
constexpr char NOTIFY_PATH[] = "/org/freedesktop/Notifications";
constexpr size_t TOOLTIP_MAX = 127;

// Theme icon names, by icon index.
const char* const icon_names[] = {"fernlock", "fernlock-idle", "fernlock-error", "fernlock-connecting",
                                  "fernlock-connected"};
constexpr int ICON_COUNT = int(std::size(icon_names));

struct menu_item {
    int id;
    const char* label;
};
const menu_item menu_items[] = {{TRAY_CMD_OPTIONS, "Options"}, {TRAY_CMD_ABOUT, "About"}, {TRAY_CMD_EXIT, "Exit"}};

}  // namespace

struct tray_icon {
    tray_icon_config config;
    sd_bus* bus = nullptr;
    sd_bus_slot* slots[4] = {};
    std::string name;
    std::string tooltip;
    int icon = TRAY_ICON_NORMAL;
    uint32_t balloon_id = 0;
    // One entry per Notify not yet answered, in sending order: true once a
    // later balloon (or a close) has replaced it, so its answer closes it.
    std::deque<bool> notifies;
    uint32_t revision = 1;      // the menu layout's, moved on every change
    std::map<int, bool> enabled;  // items switched off or on again; others are on
    std::string unshown;  // the balloon no notification service took
    std::string theme_path;
    std::string icon_name;     // set by name or file; empty: the index's theme name
    int default_item = TRAY_CMD_DEFAULT;  // what activating the icon gives
    bool default_by_position = false;     // default_item is a menu position
    bool hidden = false;                  // shown as Passive (hosts hide it)
    std::map<int, std::string> labels;    // items given a text of their own
    // The object tables the bus serves from, as long as their slots live.
    std::vector<sd_bus_vtable> item_table, menu_table;
};

namespace {

// The session bus library: loaded before any bus exists (bus_up), so every
// call made with a bus has it.
const plat_sdbus_api& bus() { return *plat_sdbus(); }

// SD_BUS_VTABLE_START without the library's format mark, which refers to the
// library's own data: a table gets it when a bus takes it (with_format).
#define VTABLE_START                                                                                       \
    {                                                                                                      \
        .type = _SD_BUS_VTABLE_START, .flags = 0,                                                          \
        .x = {.start = {.element_size = sizeof(sd_bus_vtable), .features = _SD_BUS_VTABLE_PARAM_NAMES,     \
                        .vtable_format_reference = nullptr}},                                              \
    }

template <size_t N>
std::vector<sd_bus_vtable> with_format(const sd_bus_vtable (&table)[N]) {
    std::vector<sd_bus_vtable> v(table, table + N);
    v[0].x.start.vtable_format_reference = bus().vtable_format;
    return v;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string cut_utf8(const char* text, size_t max) {
    size_t n = std::strlen(text);
    if (n <= max) return text;
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) max--;
    return std::string(text, max);
}

void emit(tray_icon* t, const char* signal) {
    bus().emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, signal, "");
}

void headless(tray_icon* t, const char* what, const std::string& value) {
    if (!t->config.log) return;
    std::fprintf(t->config.log, "tray: %s \"%s\"\n", what, value.c_str());
    std::fflush(t->config.log);
}

// --- the StatusNotifierItem --------------------------------------------------

const char* current_icon(const tray_icon* t) { return t->icon_name.empty() ? icon_names[t->icon] : t->icon_name.c_str(); }

// Where an icon's file lies below the item's theme path: in the installed
// theme's folders, or beside an icon given as a file.
const char* const icon_files[] = {"/hicolor/scalable/apps/%s.svg", "/hicolor/48x48/apps/%s.png", "/%s.svg", "/%s.png"};

// A file URI, its path's bytes escaped where a URI needs it.
std::string file_uri(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || std::strchr("/-._~", ch)) {
            uri += char(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    return uri;
}

// The icon for a notification: its file found from the theme path, which a
// notification service finds wherever the program is installed (it looks
// only in the desktop's data folders for a theme name); the name when no
// file is there.
std::string notification_icon(const tray_icon* t) {
    const char* name = current_icon(t);
    for (const char* file : icon_files) {
        char rest[256];
        std::snprintf(rest, sizeof rest, file, name);
        std::string path = t->theme_path + rest;
        plat_stat_info st;
        if (!t->theme_path.empty() && plat_stat(path.c_str(), &st) == 0) return file_uri(path);
    }
    return name;
}

const char* item_status(const tray_icon* t) {
    if (t->hidden) return "Passive";
    return t->icon == TRAY_ICON_ERROR ? "NeedsAttention" : "Active";
}

// The command id of the default item: by position, that item's command.
int default_command(const tray_icon* t) {
    if (!t->default_by_position) return t->default_item;
    return t->default_item >= 0 && t->default_item < int(std::size(menu_items)) ? menu_items[t->default_item].id : 0;
}

int get_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* ud,
             sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    const char* v = "";
    if (!std::strcmp(property, "Category")) v = "ApplicationStatus";
    else if (!std::strcmp(property, "Id")) v = "FernlockTray";
    else if (!std::strcmp(property, "Title")) v = t->config.title;
    else if (!std::strcmp(property, "Status")) v = item_status(t);
    else if (!std::strcmp(property, "IconName")) v = current_icon(t);
    else if (!std::strcmp(property, "AttentionIconName")) v = icon_names[TRAY_ICON_ERROR];
    return bus().message_append(reply, "s", v);
}

int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    // (icon name, no pixmaps, title, body): the first line is the title.
    std::string title = t->tooltip, body;
    if (!t->unshown.empty() && title.find(t->unshown) == std::string::npos) title += "\n" + t->unshown;
    size_t nl = title.find('\n');
    if (nl != std::string::npos) {
        body = title.substr(nl + 1);
        title.resize(nl);
    }
    return bus().message_append(reply, "(sa(iiay)ss)", current_icon(t), 0, title.c_str(), body.c_str());
}

int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return bus().message_append(reply, "o", MENU_PATH);
}

int get_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    return bus().message_append(reply, "s", static_cast<tray_icon*>(ud)->theme_path.c_str());
}

int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return bus().message_append(reply, "b", 0);
}

int on_activate(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    if (int id = default_command(t)) t->config.command(t->config.ctx, id, 0);
    return bus().reply_method_return(m, "");
}

// The default item, as a double click on the icon gives it.
int on_ignore(sd_bus_message* m, void*, sd_bus_error*) { return bus().reply_method_return(m, ""); }

const sd_bus_vtable item_vtable[] = {
    VTABLE_START,
    SD_BUS_PROPERTY("Category", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", get_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", get_theme_path, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", on_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignore, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", on_ignore, 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_SIGNAL("NewIconThemePath", "s", 0),
    SD_BUS_VTABLE_END,
};

// --- the menu ----------------------------------------------------------------
//
// Root 0 holds the three items. A panel asks for the layout (GetLayout) or
// for properties (GetGroupProperties, GetProperty), announces that a menu
// opens (AboutToShow, AboutToShowGroup) and reports clicks (Event,
// EventGroup). An item switched on or off is announced with
// ItemsPropertiesUpdated and a new layout revision (LayoutUpdated).

constexpr char ERROR_UNKNOWN_ID[] = "com.canonical.dbusmenu.Error.UnknownId";

const menu_item* find_item(int id) {
    for (auto& item : menu_items)
        if (item.id == id) return &item;
    return nullptr;
}

// An item's text: its own when it was given one.
const char* item_label(const tray_icon* t, const menu_item& item) {
    auto own = t->labels.find(item.id);
    return own == t->labels.end() ? item.label : own->second.c_str();
}

// Whether a property belongs in an answer: an empty list asks for all.
bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (auto& n : names)
        if (n == name) return true;
    return false;
}

int read_names(sd_bus_message* m, std::vector<std::string>* names) {
    char** list = nullptr;
    int r = bus().message_read_strv(m, &list);
    for (char** p = list; r >= 0 && p && *p; p++) names->push_back(*p);
    for (char** p = list; p && *p; p++) free(*p);
    free(list);
    return r;
}

int read_ids(sd_bus_message* m, std::vector<int32_t>* ids) {
    const void* data = nullptr;
    size_t size = 0;
    int r = bus().message_read_array(m, 'i', &data, &size);
    if (r >= 0 && size) {
        ids->resize(size / sizeof(int32_t));
        std::memcpy(ids->data(), data, ids->size() * sizeof(int32_t));
    }
    return r;
}

// An item's properties: label and enabled; the root only says that it has
// children.
int append_properties(const tray_icon* t, sd_bus_message* m, int id, const std::vector<std::string>& names) {
    int r = bus().message_open_container(m, 'a', "{sv}");
    if (id == 0) {
        if (r >= 0 && wanted(names, "children-display"))
            r = bus().message_append(m, "{sv}", "children-display", "s", "submenu");
    } else if (const menu_item* item = find_item(id)) {
        if (r >= 0 && wanted(names, "label")) r = bus().message_append(m, "{sv}", "label", "s", item_label(t, *item));
        if (r >= 0 && wanted(names, "enabled"))
            r = bus().message_append(m, "{sv}", "enabled", "b", int(t->enabled.count(id) == 0 || t->enabled.at(id)));
    }
    if (r >= 0) r = bus().message_close_container(m);
    return r;
}

// (id, properties, children): the root's children as variants, down to the
// depth asked for (-1: all).
int append_node(const tray_icon* t, sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) {
    int r = bus().message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = bus().message_append(m, "i", id);
    if (r >= 0) r = append_properties(t, m, id, names);
    if (r >= 0) r = bus().message_open_container(m, 'a', "v");
    if (id == 0 && depth != 0)
        for (auto& item : menu_items) {
            if (r >= 0) r = bus().message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = append_node(t, m, item.id, depth - 1, names);
            if (r >= 0) r = bus().message_close_container(m);
        }
    if (r >= 0) r = bus().message_close_container(m);  // children
    if (r >= 0) r = bus().message_close_container(m);  // the node
    return r;
}

int send_reply(sd_bus_message* reply, int r) {
    if (r >= 0) r = bus().send(nullptr, reply, nullptr);
    bus().message_unref(reply);
    return r;
}

int on_get_layout(sd_bus_message* m, void* ud, sd_bus_error* error) {
    auto* t = static_cast<tray_icon*>(ud);
    int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    int r = bus().message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = read_names(m, &names);
    if (r < 0) return r;
    if (parent != 0 && !find_item(parent)) return bus().error_setf(error, ERROR_UNKNOWN_ID, "no item %d", parent);
    sd_bus_message* reply = nullptr;
    r = bus().message_new_method_return(m, &reply);
    if (r >= 0) r = bus().message_append(reply, "u", t->revision);
    if (r >= 0) r = append_node(t, reply, parent, depth, names);
    return send_reply(reply, r);
}

int on_group_properties(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = read_ids(m, &ids);
    if (r >= 0) r = read_names(m, &names);
    if (r < 0) return r;
    if (ids.empty()) {
        ids.push_back(0);
        for (auto& item : menu_items) ids.push_back(item.id);
    }
    sd_bus_message* reply = nullptr;
    r = bus().message_new_method_return(m, &reply);
    if (r >= 0) r = bus().message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : ids) {
        if (id != 0 && !find_item(id)) continue;  // unknown ids are left out
        if (r >= 0) r = bus().message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = bus().message_append(reply, "i", id);
        if (r >= 0) r = append_properties(t, reply, id, names);
        if (r >= 0) r = bus().message_close_container(reply);
    }
    if (r >= 0) r = bus().message_close_container(reply);
    return send_reply(reply, r);
}

int on_get_property(sd_bus_message* m, void* ud, sd_bus_error* error) {
    auto* t = static_cast<tray_icon*>(ud);
    int32_t id = 0;
    const char* name = "";
    int r = bus().message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const menu_item* item = find_item(id);
    sd_bus_message* reply = nullptr;
    if (item && !std::strcmp(name, "label")) {
        r = bus().message_new_method_return(m, &reply);
        if (r >= 0) r = bus().message_append(reply, "v", "s", item_label(t, *item));
    } else if (item && !std::strcmp(name, "enabled")) {
        r = bus().message_new_method_return(m, &reply);
        if (r >= 0) r = bus().message_append(reply, "v", "b", int(t->enabled.count(id) == 0 || t->enabled.at(id)));
    } else if (id == 0 && !std::strcmp(name, "children-display")) {
        r = bus().message_new_method_return(m, &reply);
        if (r >= 0) r = bus().message_append(reply, "v", "s", "submenu");
    } else {
        return bus().error_setf(error, ERROR_UNKNOWN_ID, "no property %s on item %d", name, id);
    }
    return send_reply(reply, r);
}

// A click on an item that exists and is switched on reaches the command
// callback; false for an unknown item.
bool menu_event(tray_icon* t, int32_t id, const char* event) {
    const menu_item* item = find_item(id);
    if (!item) return id == 0;
    bool on = t->enabled.count(id) == 0 || t->enabled.at(id);
    if (on && !std::strcmp(event, "clicked")) t->config.command(t->config.ctx, id, 0);
    return true;
}

// Skips the event's data and time stamp.
int skip_event_rest(sd_bus_message* m) {
    int r = bus().message_skip(m, "v");
    if (r >= 0) r = bus().message_skip(m, "u");
    return r;
}

int on_event(sd_bus_message* m, void* ud, sd_bus_error* error) {
    int32_t id = 0;
    const char* event = "";
    int r = bus().message_read(m, "is", &id, &event);
    if (r < 0) return r;
    if (!menu_event(static_cast<tray_icon*>(ud), id, event))
        return bus().error_setf(error, ERROR_UNKNOWN_ID, "no item %d", id);
    return bus().reply_method_return(m, "");
}

// Every event of the group runs; the answer lists the ids that do not exist.
int on_event_group(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    std::vector<int32_t> unknown;
    int r = bus().message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = bus().message_enter_container(m, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* event = "";
        r = bus().message_read(m, "is", &id, &event);
        std::string name = r >= 0 ? event : "";
        if (r >= 0) r = skip_event_rest(m);
        if (r >= 0) r = bus().message_exit_container(m);
        if (r >= 0 && !menu_event(t, id, name.c_str())) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = bus().message_new_method_return(m, &reply);
    if (r >= 0) r = bus().message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
}

// The menu never changes on opening: no update is needed.
int on_about_to_show(sd_bus_message* m, void*, sd_bus_error* error) {
    int32_t id = 0;
    int r = bus().message_read(m, "i", &id);
    if (r < 0) return r;
    if (id != 0 && !find_item(id)) return bus().error_setf(error, ERROR_UNKNOWN_ID, "no item %d", id);
    return bus().reply_method_return(m, "b", 0);
}

int on_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    std::vector<int32_t> ids, unknown;
    int r = read_ids(m, &ids);
    if (r < 0) return r;
    for (int32_t id : ids)
        if (id != 0 && !find_item(id)) unknown.push_back(id);
    sd_bus_message* reply = nullptr;
    r = bus().message_new_method_return(m, &reply);
    if (r >= 0) r = bus().message_append_array(reply, 'i', nullptr, 0);
    if (r >= 0) r = bus().message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
}

int get_menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return bus().message_append(reply, "u", 3u);
}

int get_menu_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    return bus().message_append(reply, "s", std::strcmp(property, "TextDirection") ? "normal" : "ltr");
}

int get_no_paths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return bus().message_append(reply, "as", 0);
}

const sd_bus_vtable menu_vtable[] = {
    VTABLE_START,
    SD_BUS_PROPERTY("Version", "u", get_menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_no_paths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", on_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", on_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// --- registration ------------------------------------------------------------

void register_item(tray_icon* t) {
    bus().call_method_async(t->bus, nullptr, WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierItem",
                             nullptr, nullptr, "s", t->name.c_str());
}

// A notification area that starts (or restarts) takes the watcher's name.
int on_watcher_owner(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char *name, *before, *after;
    if (bus().message_read(m, "sss", &name, &before, &after) >= 0 && *after)
        register_item(static_cast<tray_icon*>(ud));
    return 0;
}

// false, with why a bus that may be there cannot be used.
bool unusable(std::string* why, const char* what, int r) {
    *why = std::string(what) + ": " + std::strerror(-r);
    return false;
}

// The icon on the session bus; false without one. A bus that may be there
// but cannot be used leaves its reason in *why.
bool bus_up(tray_icon* t, std::string* why) {
    if (!plat_session_bus_present()) return false;
    if (!plat_sdbus()) {
        *why = std::string("the session bus library is not loaded: ") + plat_sdbus_error();
        return false;
    }
    if (int r = bus().open_user(&t->bus); r < 0) return unusable(why, "it does not answer", r);
    t->item_table = with_format(item_vtable);
    t->menu_table = with_format(menu_vtable);
    t->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    if (int r = bus().request_name(t->bus, t->name.c_str(), 0); r < 0)
        return unusable(why, "it gives the item no name", r);
    if (int r = bus().add_object_vtable(t->bus, &t->slots[0], ITEM_PATH, ITEM_IFACE, t->item_table.data(), t); r < 0)
        return unusable(why, "the item cannot be served", r);
    if (int r = bus().add_object_vtable(t->bus, &t->slots[1], MENU_PATH, MENU_IFACE, t->menu_table.data(), t); r < 0)
        return unusable(why, "the menu cannot be served", r);
    if (int r = bus().add_match(t->bus, &t->slots[2], WATCHER_MATCH, on_watcher_owner, t); r < 0)
        return unusable(why, "the notification area cannot be watched", r);
    register_item(t);
    bus().flush(t->bus);
    return true;
}

// The session's bus as the environment names it, for the user.
std::string bus_address() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (a && *a) return a;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::string(run ? run : "") + "/bus";
}

}  // namespace

tray_icon* tray_icon_create(const tray_icon_config& config) {
    auto* t = new tray_icon;
    t->config = config;
    t->icon = config.icon;
    t->tooltip = cut_utf8(config.tooltip, TOOLTIP_MAX);
    // The panel finds our icons in the installed theme folder, whatever the
    // prefix; FL_ICON_THEME_PATH names another one (a build tree).
    const char* path = std::getenv("FL_ICON_THEME_PATH");
    t->theme_path = path && *path ? path : plat_icon_theme_dir();
    std::string why;
    if (!bus_up(t, &why)) {
        // Slots exist only with a bus.
        if (t->bus) {
            for (auto*& s : t->slots) s = bus().slot_unref(s);
            t->bus = bus().flush_close_unref(t->bus);
        }
        t->name.clear();
        log_info("tray: no session bus, running without an icon");
        // A bus the session names that cannot be used is the user's to know
        // of: a panel would show nothing and nothing would say why.
        if (!why.empty()) {
            log_error("tray: the session bus %s cannot be used (%s): running without an icon",
                      bus_address().c_str(), why.c_str());
            std::fprintf(stderr, "FernlockTray: the session bus %s cannot be used (%s): running without an icon\n",
                         bus_address().c_str(), why.c_str());
            std::fflush(stderr);
        }
    }
    if (!t->bus) {
        headless(t, "icon", std::to_string(t->icon));
        headless(t, "tooltip", t->tooltip);
    }
    return t;
}

void tray_icon_destroy(tray_icon* t) {
    if (!t) return;
    if (t->bus && t->balloon_id) tray_icon_show_balloon(t, "", 0);
    if (t->bus) {
        for (auto*& s : t->slots) s = bus().slot_unref(s);
        bus().release_name(t->bus, t->name.c_str());
        bus().flush_close_unref(t->bus);
    }
    delete t;
}

bool tray_icon_headless(const tray_icon* t) { return !t->bus; }
const char* tray_icon_bus_name(const tray_icon* t) { return t->name.c_str(); }
int tray_icon_fd(const tray_icon* t) { return t->bus ? bus().get_fd(t->bus) : -1; }

void tray_icon_set_icon(tray_icon* t, int index) {
    if (index < 0 || index >= ICON_COUNT || index == t->icon) return;
    bool status_changed = (index == TRAY_ICON_ERROR) != (t->icon == TRAY_ICON_ERROR);
    t->icon = index;
    if (!t->bus) return headless(t, "icon", std::to_string(index));
    emit(t, "NewIcon");
    if (status_changed)
        bus().emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, "NewStatus", "s",
                           index == TRAY_ICON_ERROR ? "NeedsAttention" : "Active");
    bus().flush(t->bus);
}

void tray_icon_set_tooltip(tray_icon* t, const char* text) {
    t->tooltip = cut_utf8(text, TOOLTIP_MAX);
    if (!t->bus) return headless(t, "tooltip", t->tooltip);
    emit(t, "NewToolTip");
    bus().flush(t->bus);
}

namespace {
// The notification service's answer: its id for the balloon, or an error
// (no service): the tooltip then carries the text.
void close_balloon(tray_icon* t, uint32_t id) {
    bus().call_method_async(t->bus, nullptr, NOTIFY, NOTIFY_PATH, NOTIFY, "CloseNotification", nullptr, nullptr, "u",
                             id);
}

// The balloon showing, and any still on its way, make room for the next.
void replace_balloons(tray_icon* t) {
    if (t->balloon_id) close_balloon(t, t->balloon_id);
    t->balloon_id = 0;
    for (auto&& replaced : t->notifies) replaced = true;
}

int on_notified(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    bool replaced = !t->notifies.empty() && t->notifies.front();
    if (!t->notifies.empty()) t->notifies.pop_front();
    const sd_bus_error* e = bus().message_get_error(m);
    if (e) {
        log_info("tray: balloon not shown (%s)", e->message ? e->message : e->name);
        emit(t, "NewToolTip");
        bus().flush(t->bus);
        return 0;
    }
    uint32_t id = 0;
    if (bus().message_read(m, "u", &id) < 0) return 0;
    if (replaced) {
        close_balloon(t, id);
        bus().flush(t->bus);
        return 0;
    }
    t->balloon_id = id;
    t->unshown.clear();
    return 0;
}
}  // namespace

void tray_icon_show_balloon(tray_icon* t, const char* text, int timeout_s) {
    if (!t->bus) return headless(t, "balloon", text);
    // Kept until a notification service has taken it.
    t->unshown = cut_utf8(text, TOOLTIP_MAX);
    // The last balloon goes and a new one comes: not every notification
    // service redraws a replaced one. Not waited for: a notification
    // service that hangs must not stop the icon.
    replace_balloons(t);
    if (!*text) {
        emit(t, "NewToolTip");
        bus().flush(t->bus);
        return;
    }
    // The product's name is the summary, the balloon's text the body.
    std::string icon = notification_icon(t);
    if (bus().call_method_async(t->bus, nullptr, NOTIFY, NOTIFY_PATH, NOTIFY, "Notify", on_notified, t,
                                 "susssasa{sv}i", t->config.title, 0u, icon.c_str(), t->config.title, text, 0, 0,
                                 timeout_s * 1000) >= 0)
        t->notifies.push_back(false);
    bus().flush(t->bus);
}

bool tray_icon_process(tray_icon* t) {
    if (!t->bus) return true;
    while (bus().process(t->bus, nullptr) > 0) {
    }
    bus().flush(t->bus);
    return bus().is_open(t->bus) > 0;
}

namespace {
// Panels hear of one item's changed property (a bool or a string) and of a
// new layout revision.
template <typename V>
void announce_item(tray_icon* t, int id, const char* property, char type, V value) {
    t->revision++;
    sd_bus_message* m = nullptr;
    const char sig[2] = {type, 0};
    int r = bus().message_new_signal(t->bus, &m, MENU_PATH, MENU_IFACE, "ItemsPropertiesUpdated");
    if (r >= 0) r = bus().message_open_container(m, 'a', "(ia{sv})");
    if (r >= 0) r = bus().message_append(m, "(ia{sv})", id, 1, property, sig, value);
    if (r >= 0) r = bus().message_close_container(m);
    if (r >= 0) r = bus().message_append(m, "a(ias)", 0);
    if (r >= 0) bus().send(t->bus, m, nullptr);
    bus().message_unref(m);
    bus().emit_signal(t->bus, MENU_PATH, MENU_IFACE, "LayoutUpdated", "ui", t->revision, 0);
    bus().flush(t->bus);
}
}  // namespace

void tray_icon_enable_command(tray_icon* t, int id, bool on) {
    if (!find_item(id)) return;
    bool was = t->enabled.count(id) == 0 || t->enabled.at(id);
    t->enabled[id] = on;
    if (was == on || !t->bus) return;
    announce_item(t, id, "enabled", 'b', int(on));
}

bool tray_icon_set_command_text(tray_icon* t, int id, const char* text) {
    if (!find_item(id)) return false;
    t->labels[id] = text;
    if (!t->bus) {
        headless(t, "menu", std::to_string(id) + " " + text);
        return true;
    }
    announce_item(t, id, "label", 's', text);
    return true;
}

void tray_icon_set_icon_name(tray_icon* t, const char* name_or_file) {
    std::string v = name_or_file;
    size_t slash = v.rfind('/');
    if (slash != std::string::npos) {
        // A file: its folder becomes the theme path, its name the icon.
        std::string file = v.substr(slash + 1);
        t->theme_path = slash ? v.substr(0, slash) : "/";
        v = file.substr(0, file.rfind('.'));
        if (t->bus) bus().emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, "NewIconThemePath", "s", t->theme_path.c_str());
    }
    t->icon_name = v;
    if (!t->bus) return headless(t, "icon", v);
    emit(t, "NewIcon");
    bus().flush(t->bus);
}

const char* tray_icon_get_icon(const tray_icon* t) { return current_icon(t); }
const char* tray_icon_theme_path(const tray_icon* t) { return t->theme_path.c_str(); }

bool tray_icon_set_default_item(tray_icon* t, int item, bool by_position) {
    if (by_position ? (item < 0 || item >= int(std::size(menu_items))) : (!find_item(item) && item != TRAY_CMD_DEFAULT))
        return false;
    t->default_item = item;
    t->default_by_position = by_position;
    return true;
}

int tray_icon_get_default_item(const tray_icon* t, bool* by_position) {
    if (by_position) *by_position = t->default_by_position;
    return t->default_item;
}

void tray_icon_set_target(tray_icon* t, void (*command)(void* ctx, int id, int shift), void* ctx) {
    t->config.command = command;
    t->config.ctx = ctx;
}

bool tray_icon_hide(tray_icon* t) {
    t->hidden = true;
    if (!t->bus) {
        headless(t, "status", "Passive");
        return true;
    }
    bus().emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, "NewStatus", "s", item_status(t));
    bus().flush(t->bus);
    return true;
}

bool tray_icon_show_again(tray_icon* t) {
    t->hidden = false;
    if (!t->bus) {
        headless(t, "status", item_status(t));
        return false;
    }
    bus().emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, "NewStatus", "s", item_status(t));
    register_item(t);
    bus().flush(t->bus);
    return true;
}
