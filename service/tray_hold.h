// The machine's one tray, known to the service: a tray registers over its
// call socket ("tapmgr hold <instance path>") and keeps that connection for
// its life; who it is comes from the connection's credentials, so no one can
// take the place for another user, and no one outside the group at all.
// While a tray holds the place the service works for that tray's user alone
// (tray_hold_serves): every other caller, member or not, root or not, is
// refused, and the journal names who holds the place, once per caller.
// Without a holder nothing is made until a tray holds it.
//
// When the connection goes (the tray exits, its session ends, it is killed
// or crashes), the service withdraws what it made for that user (the ended
// callback), so that the next user's tray starts clean. The holder is
// recorded in a file of the service's runtime folder: a service that starts
// again keeps the place for the recorded holder for TRAY_HOLD_GRACE_MS, in
// which that user's tray of that instance takes it again as it finds the
// service back; once the grace is over without it, what was made for that
// user is withdrawn and the place goes to the next who asks.
//
// While it holds, the service writes to the tray, one line each
// (TRAY_NOTICE_MAX bytes at most), the refusals and withdrawals of that
// user's routes and addresses with their causes, and that the host's
// networks changed (RPC_NOTICE_NETWORKS_CHANGED: what was refused may be made
// now); a tray that does not read them loses them, never the service its
// time.
#pragma once
#include <cstdio>
#include <string>

#include "service/rpc/rpc.h"

enum : int {
    TRAY_HOLD_TAKEN = 0,
    TRAY_HOLD_REFUSED = 5,  // the service does not work for this caller now
    TRAY_HOLD_BAD_INSTANCE = 87,
    TRAY_HOLD_SAME = 183,   // a tray of the caller with this instance path holds it
    TRAY_HOLD_OTHER = 170,  // another tray holds it: another user's, or another installation's
};
constexpr size_t TRAY_NOTICE_MAX = RPC_NOTICE_MAX;
constexpr int TRAY_HOLD_GRACE_MS = 10000;
constexpr size_t TRAY_HOLD_INSTANCE_MAX = 1024;

struct tray_hold_config {
    FILE* out = stderr;         // log lines
    std::string record_path;    // where the holder is recorded for a restart; "" none
    int grace_ms = TRAY_HOLD_GRACE_MS;
    // Runs on the hold's own thread when a holder's connection goes, or when
    // the recorded holder's grace ends unclaimed.
    void (*ended)(long uid, void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Starts following holds, after reading the record of the last holder.
// Stop ends the watch and closes a held connection without withdrawing
// anything and keeps the record (the service stops; the user's tray may
// well go on).
void tray_hold_start(const tray_hold_config& config);
void tray_hold_stop();
// A caller asks for the hold on its connection fd. TRAY_HOLD_TAKEN (also
// when this connection holds it already): the connection is the hold's from
// now on, and tray_hold_ready is called once the answer went out on it. An
// instance path with a control character, or longer than
// TRAY_HOLD_INSTANCE_MAX, is refused (87).
int tray_hold_take(int fd, long uid, long pid, const std::string& instance);
void tray_hold_ready(int fd);
// The user the service works for: the holder's uid, or the recorded
// holder's during its grace; -1 when none.
long tray_hold_holder();
// Whether the service works for the caller (0), or TRAY_HOLD_REFUSED with a
// log line naming the call (what) and who holds the place, once per caller
// and holder.
int tray_hold_serves(long uid, const char* what);
// A line for the user's tray, when it holds; dropped otherwise.
void tray_hold_notice(long uid, const std::string& line);
