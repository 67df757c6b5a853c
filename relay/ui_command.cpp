// The browser session's commands to the relay driver.
#include "relay/ui_command.h"

#include <cstdio>

#include "core/ipc.h"
#include "relay/probe.h"
#include "relay/relays.h"
#include "relay/zez_state.h"

namespace {

// Message type of the texts posted to the WSS thread; each relay-table text goes out as one such
// message.
constexpr unsigned IPC_WSS_TEXT = 0;

using answer = zez_ui_result;

bool live(const zez_state* z) { return z->state == ZEZ_LIVE; }

// Cuts the text into chunks of at most ZEZ_UI_PIECE bytes, in order. For example, 7000 bytes give
// pieces of 3496, 3496 and 8. An empty text still gives one empty piece, so the sender gets an
// answer rather than nothing.
answer pieces(const std::string& text) {
    answer out;
    for (size_t at = 0; at < text.size(); at += ZEZ_UI_PIECE) out.answer.push_back(text.substr(at, ZEZ_UI_PIECE));
    if (out.answer.empty()) out.answer.emplace_back();
    return out;
}

answer connected(zez_state* z, std::string_view) { return {{live(z) ? "1" : "0"}, {}}; }

answer device(zez_state* z, std::string_view) { return {{live(z) ? z->activation.device_name : ""}, {}}; }

answer latency(zez_state* z, std::string_view) {
    if (live(z)) latency_probe(z, true);
    return {};
}

answer throughput(zez_state* z, std::string_view text) {
    // The second character switches the test: "T0" passes '0', while a bare "T" passes 0.
    if (live(z)) probe_throughput_test(z, text.size() > 1 ? text[1] : 0);
    return {};
}

answer table(zez_state* z, std::string_view) {
    if (!live(z)) return {{""}, {}};
    // The table is sent only when no client change is pending. Otherwise one "RELOAD" is returned
    // and the change is marked seen, so the next 'U' gets the table.
    if (z->clients_changed == z->clients_seen) return {relay_table_pieces(&z->relays, ZEZ_UI_TABLE_PIECE), {}};
    z->clients_seen = z->clients_changed;
    return {{"RELOAD"}, {}};
}

answer status(zez_state* z, std::string_view) {
    // Reading the status also counts as seeing the client change, so a 'U' that follows gets the
    // table and not "RELOAD".
    z->clients_seen = z->clients_changed;
    int others = 0;
    for (const other_client& c : z->clients) others += c.used;
    std::string out = std::to_string(live(z) ? 1 : 0) + "\t" + std::to_string(others) + "\t" +
                      z->activation.account + "\t" + z->activation.device_name + "\n";
    for (const other_client& c : z->clients)
        if (c.used) out += c.user + "\t" + c.host + "\n";
    return pieces(out + relay_status_lines(z));
}

// IPC handlers take no context: the driver record of this thread.
thread_local zez_state* t_driver = nullptr;

// Commands that reach a thread with no attached driver are dropped. Each answer piece is its own
// ZEZ_UI_ANSWER message, sent in order, and the WSS texts follow.
void on_request(const void* data, size_t len) {
    if (!t_driver) return;
    zez_ui_result r = zez_ui_command(t_driver, std::string_view(static_cast<const char*>(data), len));
    for (const std::string& p : r.answer) ipc_send(0, ZEZ_UI_ANSWER, p.data(), p.size());
    for (const std::string& t : r.wss) ipc_send(IPC_ID_WSS, IPC_WSS_TEXT, t.data(), t.size());
}

answer browser_table(zez_state* z, std::string_view text) {
    if (!live(z)) return {};
    return {{}, relay_table_send(z, text)};
}

struct command {
    char letter;
    answer (*run)(zez_state* z, std::string_view text);
};

// A text starting with '<' carries an "<id>" before its letter and goes to browser_table. Any
// letter not listed here falls through to the status text.
constexpr command commands[] = {
    {'C', connected}, {'D', device}, {'L', latency}, {'T', throughput}, {'U', table},
    {'W', browser_table}, {'w', browser_table}, {'<', browser_table},
};

}  // namespace

zez_ui_result zez_ui_command(zez_state* z, std::string_view text) {
    // Empty text gives letter 0, which matches no entry, so it gets the status text.
    char letter = text.empty() ? 0 : text[0];
    for (const command& c : commands)
        if (c.letter == letter) return c.run(z, text);
    return status(z, text);
}

void zez_ui_attach(zez_state* z) {
    t_driver = z;
    // A null driver clears the handler along with the thread's record.
    ipc_set_handler(ZEZ_UI_REQUEST, z ? on_request : nullptr);
}
