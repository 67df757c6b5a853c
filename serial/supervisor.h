// Remote-attach supervisors: one outside program per attached item (the
// layer-2 tool per segment, the USB/IP tool per device), started again for
// as long as it exits, with a back-off on failures, and detached when the
// item goes.
//
// A text names the items: "peer arg [name]" entries joined by ';'. Applying
// a text replaces every item unless the text is the one applied last; an
// empty text removes them all. Removing an item starts the program's detach
// form, gives the running program SUPERVISOR_STOP_WAIT_MS to end and kills it
// after that, so no process stays behind.
//
// Back-off: a failed start or a nonzero exit counts a failure; after every
// 16th failure in a row the delay (1 s at first) doubles while it is below
// 300 s; a clean exit resets both.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/wait.h"

constexpr uint32_t SUPERVISOR_FIRST_DELAY_MS = 1000;
constexpr uint32_t SUPERVISOR_DELAY_CAP_MS = 300000;
constexpr int SUPERVISOR_FAILURES_PER_STEP = 16;
constexpr uint32_t SUPERVISOR_STOP_WAIT_MS = 5000;
// How often an attach through the service is asked whether it still lasts,
// and the service's answer when it does not.
constexpr uint32_t SUPERVISOR_ATTACH_POLL_MS = 2000;
constexpr int USBIP_GONE = 1168;

enum attach_kind : int { ATTACH_L2 = 0, ATTACH_USBIP = 1 };

// Outside services a supervisor relies on; tests put their own in.
struct attach_env {
    std::string program_folder = ".";
    // Delays and waits are multiplied by this (tests shorten them).
    double time_scale = 1.0;
    // Layer 2: the adapter of that name found or made and enabled; its GUID
    // text, or empty when it cannot be had.
    std::string (*adapter_ensure)(void* ctx, const std::string& adapter_name) = nullptr;
    void* adapter_ctx = nullptr;
    // Called after every USB/IP text given to the supervisor (usbip_config_set).
    void (*refresh)(void* ctx) = nullptr;
    void* refresh_ctx = nullptr;
    // One log line (no line end); null: none.
    void (*log)(void* ctx, const char* line) = nullptr;
    void* log_ctx = nullptr;
    // USB/IP through the service, which alone may attach (words: "attach",
    // "status" or "detach", host, port, bus id; the result, 0 on success,
    // USBIP_GONE from "status" once the attach has ended). With it an item is
    // attached, attached again whenever its attach ends (as a tool is started
    // again when it ends), and detached with the port the service recorded
    // when it goes; failed attaches back off as above.
    // Null: the tool is started as this user.
    int (*usbip_call)(void* ctx, const std::vector<std::string>& words) = nullptr;
    void* usbip_ctx = nullptr;
};

struct attach_item;

struct attach_list {
    attach_kind kind;
    attach_env env;
    std::string last;
    std::vector<std::unique_ptr<attach_item>> items;
    explicit attach_list(attach_kind k, attach_env e = {});
    ~attach_list();
};

void attach_apply(attach_list* list, const char* text);
// The two supervisors' applies: attach_apply on a list of their kind.
void l2_apply(attach_list* list, const char* text);
void usbip_apply(attach_list* list, const char* text);
// Removes every item, last first, waiting for each item's program to end.
void attach_clear(attach_list* list);
// Items running now (tests).
size_t attach_count(const attach_list* list);

// "Fernlock L2 Adapter", with "-<id>" unless the id is "0".
std::string l2_adapter_name(const std::string& id);
// The delay after the failure-th failure in a row (1-based).
uint32_t supervisor_delay_after(int failures);
