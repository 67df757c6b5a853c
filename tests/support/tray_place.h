// The service works for the user whose tray holds the tray's place: a test
// that calls it as that user first holds the place, as a tray does, over a
// connection of its own that it keeps (closing it ends the hold).
#pragma once
#include <string>

#include "service/rpc/rpc_client.h"

inline bool hold_tray_place(rpc_client* holder, const std::string& instance) {
    rpc_call take;
    take.opnum = RPC_TAPMGR;
    take.argv = {{true, "tapmgr"}, {true, "hold"}, {true, instance}};
    rpc_reply held{};
    return rpc_client_call(holder, take, &held) == 0 && held.kind == RPC_REPLY_RESULT && held.value == 0;
}
