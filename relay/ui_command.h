// The relay driver's commands from the browser session: texts that the WSS
// thread posts to the driver's endpoint (IPC type 6). The first letter picks
// the command:
//   'C' "1" when the relays are live, else "0";
//   'D' the device text while live, else an empty answer;
//   'L' a latency probe while live (no answer);
//   'T' the throughput test on, or off with "T0" (no answer);
//   'U' the ';'-separated relay table, or "RELOAD" once after other clients
//       came or went;
//   'W', 'w' and '<id>W' the browser's relay table (below);
//   anything else: the status text (live flag, other clients, account,
//       device; one line per other client, then one line per relay).
// Answers go back to the sender as IPC type 134, cut into pieces of at most
// ZEZ_UI_PIECE bytes. The relay table goes to the WSS thread instead, one IPC
// type-0 text each, all starting with the command's "<id>" so that it reaches
// the session that asked.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct zez_state;

constexpr unsigned ZEZ_UI_REQUEST = 6;
constexpr unsigned ZEZ_UI_ANSWER = 134;
constexpr size_t ZEZ_UI_PIECE = 3496;
constexpr size_t ZEZ_UI_TABLE_PIECE = 3846;  // pieces of the 'U' table, cut between entries

struct zez_ui_result {
    // The answer pieces, in order; none when there is no answer (an empty
    // answer is one empty piece).
    std::vector<std::string> answer;
    std::vector<std::string> wss;  // texts for the WSS thread
};
zez_ui_result zez_ui_command(zez_state* z, std::string_view text);

// The relay table for the browser: per group of relays sharing a key, with
// 'W' a line per relay ('Z', and 'z' for its URL), then the group's text;
// with 'W' an end marker "0;". Every text starts with the "<id>" prefix;
// the command sends each as its own message to the web console.
std::vector<std::string> relay_table_send(const zez_state* z, std::string_view command);
// One relay's line of the status text (tab-separated; first: the first relay
// of its key in the table, which carries the names), and all of them in table
// order.
struct relay_record;
std::string relay_status_line(const zez_state* z, const relay_record* r, bool first);
std::string relay_status_lines(const zez_state* z);
// Answers the commands that reach this thread's endpoint for z (null: no
// longer). The thread's loop dispatches them while it waits.
void zez_ui_attach(zez_state* z);
