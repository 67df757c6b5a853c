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

// The operations a line is logged under: the tool's own steps, whichever
// helper writes the line.
constexpr char TC_OP_MAIN[] = "main";
constexpr char TC_OP_PARSE_OPT[] = "parse_opt";
constexpr char TC_OP_ATTACH[] = "attach_device";
constexpr char TC_OP_SERVER[] = "server_device";
constexpr char TC_OP_DETACH[] = "detach_device";
constexpr char TC_OP_FORWARD[] = "l2_forward";
constexpr char TC_OP_TRY_READ[] = "try_read";
constexpr char TC_OP_WRITE_TO_DEV[] = "write_to_dev";
constexpr char TC_OP_WRITE_TO_SOCK[] = "write_to_sock";
constexpr char TC_OP_TCP_CONNECT[] = "tcp_connect";
constexpr char TC_OP_SET_NODELAY[] = "tapcord_set_nodelay";
constexpr char TC_OP_SET_KEEPALIVE[] = "tapcord_set_keepalive";

// Each source file names its module in TC_MODULE; op is one of the above.
#define TC_ERR(op, ...) tapcord_log(false, TC_MODULE, __LINE__, op, __VA_ARGS__)
#define TC_DBG(op, ...) tapcord_log(true, TC_MODULE, __LINE__, op, __VA_ARGS__)
