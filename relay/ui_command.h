// The relay driver's commands from the browser session: texts that the WSS
// thread posts to the driver's endpoint (IPC type 6). The first letter picks
// the command:
//   'C' "1" when the relays are live, else "0";
//   'D' the device text while live, else an empty answer;
//   'L' a latency probe while live (no answer);
//   'T' the throughput test on, or off with "T0" (no answer);
//   'U' the ';'-separated relay table, or "RELOAD" once after other clients
//       came or went;
//   anything else: the status text (live flag, other clients, account,
//       device; one line per other client).
// Answers go back to the sender as IPC type 134, cut into pieces of at most
// ZEZ_UI_PIECE bytes.
//
// Not implemented: the relay lines of the status text and the browser's
// relay table ('W', 'w' and '<id>W'), which get no answer.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct zez_state;

constexpr unsigned ZEZ_UI_REQUEST = 6;
constexpr unsigned ZEZ_UI_ANSWER = 134;
constexpr size_t ZEZ_UI_PIECE = 3496;

// The answer pieces of one command, in order; empty when it has no answer
// (an empty answer is one empty piece).
std::vector<std::string> zez_ui_command(zez_state* z, std::string_view text);
// Answers the commands that reach this thread's endpoint for z (null: no
// longer). The thread's loop dispatches them while it waits.
void zez_ui_attach(zez_state* z);
