#include "tray/icon.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/log.h"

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

// Theme icon names of the three icons.
const char* const icon_names[] = {"network-vpn", "network-vpn", "network-error"};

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
};

namespace {

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string cut_utf8(const char* text, size_t max) {
    size_t n = std::strlen(text);
    if (n <= max) return text;
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) max--;
    return std::string(text, max);
}

void emit(tray_icon* t, const char* signal) {
    sd_bus_emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, signal, "");
}

void headless(tray_icon* t, const char* what, const std::string& value) {
    if (!t->config.log) return;
    std::fprintf(t->config.log, "tray: %s \"%s\"\n", what, value.c_str());
    std::fflush(t->config.log);
}

// --- the StatusNotifierItem --------------------------------------------------

int get_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* ud,
             sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    const char* v = "";
    if (!std::strcmp(property, "Category")) v = "ApplicationStatus";
    else if (!std::strcmp(property, "Id")) v = "FernlockTray";
    else if (!std::strcmp(property, "Title")) v = t->config.title;
    else if (!std::strcmp(property, "Status")) v = t->icon == TRAY_ICON_ERROR ? "NeedsAttention" : "Active";
    else if (!std::strcmp(property, "IconName")) v = icon_names[t->icon];
    else if (!std::strcmp(property, "AttentionIconName")) v = icon_names[TRAY_ICON_ERROR];
    return sd_bus_message_append(reply, "s", v);
}

int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    // (icon name, no pixmaps, title, body): the first line is the title.
    std::string title = t->tooltip, body;
    size_t nl = title.find('\n');
    if (nl != std::string::npos) {
        body = title.substr(nl + 1);
        title.resize(nl);
    }
    return sd_bus_message_append(reply, "(sa(iiay)ss)", icon_names[t->icon], 0, title.c_str(), body.c_str());
}

int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", MENU_PATH);
}

int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int on_activate(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    t->config.command(t->config.ctx, TRAY_CMD_DEFAULT, 0);
    return sd_bus_reply_method_return(m, "");
}

int on_ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", get_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", on_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignore, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", on_ignore, 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// --- the menu ----------------------------------------------------------------

int append_item(sd_bus_message* m, int id, const char* label) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0 && label) r = sd_bus_message_append(m, "a{sv}", 1, "label", "s", label);
    if (r >= 0 && !label) r = sd_bus_message_append(m, "a{sv}", 1, "children-display", "s", "submenu");
    return r;
}

// (revision, root with its three items as children)
int on_get_layout(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", 1u);
    if (r >= 0) r = append_item(reply, 0, nullptr);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    for (auto& item : menu_items) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_item(reply, item.id, item.label);
        if (r >= 0) r = sd_bus_message_append(reply, "av", 0);
        if (r >= 0) r = sd_bus_message_close_container(reply);  // the item
        if (r >= 0) r = sd_bus_message_close_container(reply);  // its variant
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);  // children
    if (r >= 0) r = sd_bus_message_close_container(reply);  // root
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int on_group_properties(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (auto& item : menu_items)
        if (r >= 0) r = sd_bus_message_append(reply, "(ia{sv})", item.id, 1, "label", "s", item.label);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int on_event(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* t = static_cast<tray_icon*>(ud);
    int32_t id = 0;
    const char* event = "";
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    bool known = false;
    for (auto& item : menu_items) known |= item.id == id;
    if (known && !std::strcmp(event, "clicked")) t->config.command(t->config.ctx, id, 0);
    return sd_bus_reply_method_return(m, "");
}

int on_about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int get_menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
}

int get_menu_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::strcmp(property, "TextDirection") ? "normal" : "ltr");
}

const sd_bus_vtable menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_group_properties, 0),
    SD_BUS_METHOD("Event", "isvu", "", on_event, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_VTABLE_END,
};

// --- registration ------------------------------------------------------------

void register_item(tray_icon* t) {
    sd_bus_call_method_async(t->bus, nullptr, WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierItem",
                             nullptr, nullptr, "s", t->name.c_str());
}

// A notification area that starts (or restarts) takes the watcher's name.
int on_watcher_owner(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char *name, *before, *after;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && *after)
        register_item(static_cast<tray_icon*>(ud));
    return 0;
}

bool bus_up(tray_icon* t) {
    if (sd_bus_open_user(&t->bus) < 0) return false;
    t->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    bool ok = sd_bus_request_name(t->bus, t->name.c_str(), 0) >= 0 &&
              sd_bus_add_object_vtable(t->bus, &t->slots[0], ITEM_PATH, ITEM_IFACE, item_vtable, t) >= 0 &&
              sd_bus_add_object_vtable(t->bus, &t->slots[1], MENU_PATH, MENU_IFACE, menu_vtable, t) >= 0 &&
              sd_bus_add_match(t->bus, &t->slots[2], WATCHER_MATCH, on_watcher_owner, t) >= 0;
    if (!ok) return false;
    register_item(t);
    sd_bus_flush(t->bus);
    return true;
}

}  // namespace

tray_icon* tray_icon_create(const tray_icon_config& config) {
    auto* t = new tray_icon;
    t->config = config;
    t->icon = config.icon;
    t->tooltip = cut_utf8(config.tooltip, TOOLTIP_MAX);
    if (!bus_up(t)) {
        for (auto*& s : t->slots) s = sd_bus_slot_unref(s);
        t->bus = sd_bus_flush_close_unref(t->bus);
        t->name.clear();
        log_info("tray: no session bus, running without an icon");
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
    for (auto*& s : t->slots) s = sd_bus_slot_unref(s);
    if (t->bus) sd_bus_release_name(t->bus, t->name.c_str());
    sd_bus_flush_close_unref(t->bus);
    delete t;
}

bool tray_icon_headless(const tray_icon* t) { return !t->bus; }
const char* tray_icon_bus_name(const tray_icon* t) { return t->name.c_str(); }
int tray_icon_fd(const tray_icon* t) { return t->bus ? sd_bus_get_fd(t->bus) : -1; }

void tray_icon_set_icon(tray_icon* t, int index) {
    if (index < 0 || index > TRAY_ICON_ERROR) return;
    bool status_changed = (index == TRAY_ICON_ERROR) != (t->icon == TRAY_ICON_ERROR);
    t->icon = index;
    if (!t->bus) return headless(t, "icon", std::to_string(index));
    emit(t, "NewIcon");
    if (status_changed)
        sd_bus_emit_signal(t->bus, ITEM_PATH, ITEM_IFACE, "NewStatus", "s",
                           index == TRAY_ICON_ERROR ? "NeedsAttention" : "Active");
    sd_bus_flush(t->bus);
}

void tray_icon_set_tooltip(tray_icon* t, const char* text) {
    t->tooltip = cut_utf8(text, TOOLTIP_MAX);
    if (!t->bus) return headless(t, "tooltip", t->tooltip);
    emit(t, "NewToolTip");
    sd_bus_flush(t->bus);
}

void tray_icon_show_balloon(tray_icon* t, const char* text, int timeout_s) {
    if (!t->bus) return headless(t, "balloon", text);
    if (!*text) {
        if (t->balloon_id)
            sd_bus_call_method_async(t->bus, nullptr, NOTIFY, NOTIFY_PATH, NOTIFY, "CloseNotification", nullptr,
                                     nullptr, "u", t->balloon_id);
        t->balloon_id = 0;
        sd_bus_flush(t->bus);
        return;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A short wait: the notification daemon answers at once or not at all.
    if (sd_bus_call_method(t->bus, NOTIFY, NOTIFY_PATH, NOTIFY, "Notify", &error, &reply, "susssasa{sv}i",
                           t->config.title, t->balloon_id, icon_names[t->icon], "", text, 0, 0,
                           timeout_s * 1000) >= 0)
        sd_bus_message_read(reply, "u", &t->balloon_id);
    else
        log_info("tray: balloon not shown (%s)", error.message ? error.message : "no notification service");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
}

void tray_icon_process(tray_icon* t) {
    if (!t->bus) return;
    while (sd_bus_process(t->bus, nullptr) > 0) {
    }
    sd_bus_flush(t->bus);
}
