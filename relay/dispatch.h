// The relay driver's frame dispatcher: one row per frame type with its
// handler; channel frames are checked against their slot in one place.
#pragma once
#include <cstddef>
#include <cstdint>

#include "relay/zez_state.h"

// Handles one frame from the site (header and payload as received).
void zez_dispatch(zez_state* z, const zez_frame& f, const uint8_t* payload);
// Handles one message whose header and payload lie apart; the payload holds
// at least what the header's length says (the session layer checked it).
void zez_dispatch_parts(zez_state* z, const uint8_t* hdr, const uint8_t* payload);
// Handles one whole message: false when it is no complete frame.
bool zez_dispatch_message(zez_state* z, const uint8_t* msg, size_t len);

// The activation report's code for a server status s (the code -s).
int zez_report_code(int c);
// The activation's report to the browser session (the hook); clears the
// report owed, so an activation is reported once.
void zez_report(zez_state* z, int code, const char* text1 = "", const char* text2 = "");
