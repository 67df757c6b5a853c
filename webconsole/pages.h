// The console's content pages: "config" (the server connection settings,
// shown read-only; a save needs the request's nonce), "status" (System and
// Keystead tables) and "log" (the RAM log as text, the debug level switch and
// Clear, which needs the nonce).
#pragma once
#include "webconsole/html.h"

#include <string>

// Runs the page named by script ("config", "status" or "log") into p.
void cgi_pages(page* p, const char* script);

// The request's "item_<subject>_<item>" field when the list holds one, else the
// configuration item's text; the same with "orig_".
const char* config_item_field(cgi_var* list, int subject, int item);
const char* config_orig_field(cgi_var* list, int subject, int item);
// A checkbox's value: with a list "1" when it holds the item field (a
// browser posts only checked boxes), else "0"; without one the item's text.
const char* config_check_field(cgi_var* list, int subject, int item);

// "1 day,  1 hour ", " 1 hour,  1 min ", " 1 min,  1 sec": days and hours, or
// hours and minutes, or minutes and seconds (" 0 mins  5 secs").
std::string status_uptime_text(unsigned long seconds);
// The System table as plain text: "<prefix><label, 15 wide> : <value>" a
// line, then "Time: <seconds since 1970>" and "Uptime: <seconds>". The
// console shows the table; nothing asks for the text.
std::string status_system_text(const char* prefix);
