// Firmware upgrade receiver.
//
// A package streams in through upgrade_rx_write in pieces of any size; the
// receiver checks it as it goes and hands each file to the host's upgrade
// operations (device_record.upgrade). Layout, little-endian:
//   header       248 bytes: "SETCffs", the model text "v7310" at 72, the
//                build text at 80, the header digest at 232
//   file header  120 bytes: name at 0 (empty: a skip record), the size as
//                decimal text at 64, the file digest at 104
//   file data    size bytes (a skip record's bytes are dropped)
//   trailer      120 bytes: 0xFEFFFEFF at 0, the package digest at 104
// Every digest is MD5 keyed with the maker text (UPGRADE_MAKER_TEXT with its
// terminator). The first failed check ends the package with its log line;
// what follows is ignored and close aborts it through the host.
//
// Not done: resuming a package, more than one package per process once one
// has been committed (the upgrade-done flag), names outside [A-Za-z_][A-Za-z1-9_.-]*.
// The core has no MD5 of its own (the hashes live above it): the program
// installs one with upgrade_set_digest; without it every package is refused.
#pragma once
#include <cstddef>
#include <cstdint>

struct upgrade_ops;

constexpr char UPGRADE_MAKER_TEXT[] = "Quorvel Fernlock appliance firmware packaging";
static_assert(sizeof UPGRADE_MAKER_TEXT == 46);

struct upgrade_md5 {
    alignas(8) unsigned char state[160];
};
struct upgrade_digest_ops {
    void (*init)(upgrade_md5* c);
    void (*update)(upgrade_md5* c, const void* data, size_t len);
    void (*final)(uint8_t out[16], upgrade_md5* c);
};
void upgrade_set_digest(const upgrade_digest_ops* ops);

struct upgrade_rx;

// Null when a package was committed already, when the record's inhibit reason
// is set (logged), or when the host cannot begin.
upgrade_rx* upgrade_rx_open();
// 1 while the package is good (also once complete), 0 once it has failed.
int upgrade_rx_write(upgrade_rx* rx, const void* data, size_t length);
// Finishes (commit) or cancels (abort) the package and frees the state:
// 1 when the package was committed, else 0.
int upgrade_rx_close(upgrade_rx* rx);

// Clears the upgrade-done flag (tests).
void upgrade_done_clear();

// The host's upgrade and reboot operations (no inhibit reasons), working in
// the record's install folder: files arrive as "TCTEMP<n>.BIN", the script
// "TCUPDATE.BAT" deletes and renames them into place and restarts the
// service; reboot writes and starts "TCREBOOT.BAT". Scripts are started
// through the platform (platform/power.h).
extern const upgrade_ops upgrade_host_table;
