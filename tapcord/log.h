// tapcord's log: every line on standard error as
//   "tapcord err: %13s:%4d (%-12s) <text>"
// and, with the debug option, also the debug lines as
//   "tapcord dbg: %13s:%4d (%-12s) <text>"
// giving the module (tapcord or tapcord_network), the source line and the
// operation. Texts carry their own line ends.
#pragma once

// Process-wide: set from the command line, never cleared.
void tapcord_log_set_debug(bool on);

void tapcord_log(bool debug, const char* module, int line, const char* op, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Each source file names its module in TC_MODULE.
#define TC_ERR(...) tapcord_log(false, TC_MODULE, __LINE__, __func__, __VA_ARGS__)
#define TC_DBG(...) tapcord_log(true, TC_MODULE, __LINE__, __func__, __VA_ARGS__)
