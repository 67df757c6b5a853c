// The machine's one tray, known to the service: a tray registers over its
// call socket ("tapmgr hold <instance path>") and keeps that connection for
// its life; who it is comes from the connection's credentials, so no one can
// take the place for another user, and no one outside the group at all.
// When the connection goes (the tray exits, its session ends, it is killed
// or crashes), the service withdraws what it made for that user
// (route_user_withdraw: addresses, routes, adapters but its persistent
// "Fernlock Adapter"; its USB/IP attaches), so that the next user's tray
// starts clean. While it holds, the service writes to it, one line each
// (TRAY_NOTICE_MAX bytes at most), the refusals and withdrawals of that
// user's routes and addresses with their causes; a tray that does not read
// them loses them, never the service its time.
#pragma once
#include <cstdio>
#include <string>

#include "service/rpc/rpc.h"

enum : int {
    TRAY_HOLD_TAKEN = 0,
    TRAY_HOLD_SAME = 183,   // a tray of the caller with this instance path holds it
    TRAY_HOLD_OTHER = 170,  // another tray holds it: another user's, or another installation's
};
constexpr size_t TRAY_NOTICE_MAX = RPC_NOTICE_MAX;

// Starts following holds (log lines to out); ended(uid, ctx) runs on the
// hold's own thread when a holder's connection goes. Stop ends the watch and
// closes a held connection without withdrawing anything (the service stops;
// the user's tray may well go on).
void tray_hold_start(FILE* out, void (*ended)(long uid, void* ctx), void* ctx);
void tray_hold_stop();
// A caller asks for the hold on its connection fd. TRAY_HOLD_TAKEN (also
// when this connection holds it already): the connection is the hold's from
// now on, and tray_hold_ready is called once the answer went out on it.
int tray_hold_take(int fd, long uid, long pid, const std::string& instance);
void tray_hold_ready(int fd);
// The holder's uid, -1 when no tray holds.
long tray_hold_holder();
// A line for the user's tray, when it holds; dropped otherwise.
void tray_hold_notice(long uid, const std::string& line);
