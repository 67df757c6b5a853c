// The web-proxy setups store and the file side of the 'P' requests.
#include "webconsole/proxy_store.h"

#include "core/conf.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "serverlink/zid.h"
#include "crypto/hash.h"
#include "webconsole/letter_pairs.h"
#include "webconsole/wss_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stands in for a stored password in full list rows and in the proxy question. A 'P' password that
// arrives equal to it is replaced in on_store and replace_type by the stored password or by an
// empty one.
const char PROXY_PASSWORD_MASK[] = "**********";

namespace {

// The read limit passed to plat_read_file for both files. A nonzero return from the read gives an
// empty list or an empty name, as if the file did not exist.
constexpr size_t STORE_MAX = 1 << 20;

std::string store_path() { return config_file_path("proxies.ks"); }
std::string current_path() { return config_file_path("proxy.ks"); }

bool field_end(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// One stored line (already cut at its line end and at the line limit).
bool line_parse(const std::string& line, proxies_record* out) {
    // Byte 0 is the type letter and the fields start at byte 1.
    // "Pwork<tab>proxy:8080<tab>bob<tab>" gives type 'P' and the fields work, proxy:8080, bob and
    // an empty fourth.
    if (line.size() < 2) return false;
    *out = proxies_record{line[0], false, {}};
    size_t pos = 1;
    for (int i = 0; i < 4 && pos <= line.size(); i++) {
        size_t end = pos;
        while (end < line.size() && !field_end(line[end])) end++;
        out->field[i] = line.substr(pos, end - pos);
        // A field ended by CR, LF or the end of the line stops the record, so the later fields
        // stay empty rather than shifting.
        if (end >= line.size() || line[end] != '\t') break;
        pos = end + 1;
    }
    return !out->field[0].empty();
}

// Rereads the whole store on every call and keeps file order; records of every type come back
// unflagged.
proxies_list read_all() {
    proxies_list list;
    std::string text;
    if (plat_read_file(store_path().c_str(), STORE_MAX, &text) != 0) return list;
    // Each LF-ended piece is cut to PROXIES_LINE_MAX bytes before parsing. A last line without LF
    // runs to the end of the text, and pos = end + 1 then passes text.size().
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        proxies_record r;
        if (line_parse(text.substr(pos, std::min(end - pos, PROXIES_LINE_MAX)), &r)) list.push_back(r);
        pos = end + 1;
    }
    return list;
}

// Tab, CR and LF separate the stored fields, so proxies_write refuses any field that holds one.
bool text_safe(const std::string& t) { return t.find_first_of("\t\r\n") == std::string::npos; }

constexpr char SCRAMBLE_TAG[] = "FLS1";
constexpr size_t SCRAMBLE_CHECK = 4;

// The first SCRAMBLE_CHECK bytes of the SHA-1 of the plain password. Text that starts with the tag
// and decodes is still rejected unless these bytes match.
void password_check(const std::string& plain, uint8_t out[SCRAMBLE_CHECK]) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, plain.data(), plain.size());
    uint8_t digest[20];
    sha1_final(digest, &c);
    memcpy(out, digest, SCRAMBLE_CHECK);
}

// The plain password, or false when the text is not a stored password.
bool unscramble(const char* text, std::string* plain) {
    size_t tag = sizeof SCRAMBLE_TAG - 1;
    std::vector<uint8_t> b;
    // Fewer than 1 + SCRAMBLE_CHECK bytes cannot hold the key and the check, even for an empty
    // password.
    if (strncmp(text, SCRAMBLE_TAG, tag) != 0 || !letter_pairs_read(text + tag, strlen(text + tag), &b) ||
        b.size() < 1 + SCRAMBLE_CHECK)
        return false;
    plain->clear();
    // Byte i is unmasked with (b[0] + 7 i) mod 256, and the uint8_t cast does the wrap: with key
    // 250 the byte at i = 1 is XORed with 1. For a 2-byte password, b holds 1 + 2 + 4 = 7 bytes
    // and the loop runs for i = 0 and 1.
    for (size_t i = 0; i + 1 + SCRAMBLE_CHECK < b.size(); i++) plain->push_back(char(b[1 + i] ^ uint8_t(b[0] + 7 * i)));
    uint8_t check[SCRAMBLE_CHECK];
    password_check(*plain, check);
    // On a mismatch, plain is already filled but false is returned, so callers use plain only on
    // true.
    return memcmp(check, b.data() + b.size() - SCRAMBLE_CHECK, SCRAMBLE_CHECK) == 0;
}

// A password as it may be stored: empty, already scrambled, or scrambled now.
std::string stored_form(const std::string& given) {
    std::string plain;
    // Text that already decodes with a matching check is kept byte for byte, so rewriting a list
    // does not re-scramble stored passwords.
    if (given.empty() || unscramble(given.c_str(), &plain)) return given;
    uint8_t key = 0;
    plat_random_bytes(&key, 1);
    return stored_password_scramble(given, key);
}

// -1 is the field refusal of proxies_write and proxy_file_write. Both the platform's access code
// and WSAEACCES read as access denied.
const char* save_failure(int rc) {
    switch (rc) {
    case -1: return "a field holds a line end";
    case FL_ERROR_DISK_FULL: return "the disk is full";
    case FL_ERROR_ACCESS_DENIED: case WSAEACCES: return "access denied";
    default: return "write error";
    }
}

bool has_control(const char* t) {
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 letters, from counting as control
    // bytes; tab, CR and LF are caught.
    for (; *t; t++)
        if (static_cast<unsigned char>(*t) < 0x20) return true;
    return false;
}

}  // namespace

proxies_list proxies_read(char type, const std::string& key, bool one, bool all_types) {
    proxies_list all = read_all();
    proxies_list out;
    for (proxies_record& r : all) {
        // With one, only the first record of the type whose name is key comes back, flagged and
        // alone, or nothing at all.
        if (one) {
            if (r.type == type && r.field[0] == key) {
                r.flag = true;
                return {r};
            }
            continue;
        }
        if (r.type != type && !all_types) continue;
        // An empty key flags nothing, so the whole result is sorted by name.
        r.flag = r.type == type && !key.empty() && r.field[0] == key;
        out.push_back(r);
    }
    if (one) return {};
    // Flagged records come first and keep file order, because two flagged records compare equal.
    // The rest sort bytewise by name, with records of other types mixed in under all_types. Names
    // c, b, a with key "b" give b, a, c.
    std::stable_sort(out.begin(), out.end(), [](const proxies_record& a, const proxies_record& b) {
        if (a.flag != b.flag) return a.flag;
        return !a.flag && a.field[0] < b.field[0];
    });
    return out;
}

int proxies_write(const proxies_list& list) {
    std::string text;
    for (const proxies_record& r : list) {
        // Records whose type was set to 0 are left out; this is how on_store and on_drop delete
        // records.
        if (!r.type) continue;
        // The text is built whole and written only at the end, so a return of -1 leaves the file
        // as it was.
        for (const std::string& f : r.field)
            if (!text_safe(f)) return -1;
        text += r.type;
        // Every 'P' password passes through stored_form, so a plain password reaches the file only
        // in scrambled form.
        text += r.field[0] + '\t' + r.field[1] + '\t' + r.field[2] + '\t' +
                (r.type == 'P' ? stored_form(r.field[3]) : r.field[3]) + '\n';
    }
    return plat_write_file_atomic(store_path().c_str(), text.data(), text.size());
}

bool proxies_record_parse(const char** cursor, char type, proxies_record* out) {
    const char* p = *cursor;
    if (!*p) return false;
    *out = proxies_record{type, false, {}};
    // Fields split only at tabs and missing ones stay empty. The cursor moves even when the name
    // is empty and false is returned, which lets replace_type step over that record; at the NUL
    // the cursor stays put.
    for (int i = 0; i < 4; i++) {
        const char* end = p + strcspn(p, "\t");
        out->field[i].assign(p, size_t(end - p));
        p = *end ? end + 1 : end;
    }
    *cursor = p;
    return !out->field[0].empty();
}

proxies_record* proxies_find(proxies_list& list, char type, const std::string& name) {
    // Linear, first match wins; on_store inserts at the front so a new record is found before
    // older ones.
    for (proxies_record& r : list)
        if (r.type == type && r.field[0] == name) return &r;
    return nullptr;
}

proxies_record* proxies_find_name(proxies_list& list, char type, const std::string& address) {
    for (proxies_record& r : list)
        if (r.type == type && r.field[1] == address) return &r;
    return nullptr;
}

std::string proxy_file_read() {
    std::string text;
    if (plat_read_file(current_path().c_str(), STORE_MAX, &text) != 0) return {};
    // The name ends at the first tab, CR or LF and at PROXY_NAME_MAX bytes; npos from
    // find_first_of makes min pick 127. An unreadable file means no current setup.
    text = text.substr(0, std::min(text.find_first_of("\t\r\n"), PROXY_NAME_MAX));
    return text;
}

int proxy_file_write(const std::string& name) {
    // An empty name passes the control check and deletes the file. A file that is already absent
    // counts as success, so clearing twice returns 0.
    if (has_control(name.c_str())) return -1;
    if (name.empty()) {
        if (plat_unlink(current_path().c_str()) == 0) return 0;
        int e = plat_last_error();
        return e == FL_ERROR_FILE_NOT_FOUND ? 0 : e;
    }
    return plat_write_file_atomic(current_path().c_str(), name.data(), name.size());
}

// The output is the tag, then one letter pair for the key, one per password byte, and one per
// check byte. A 3-byte password gives 8 pairs after the tag.
std::string stored_password_scramble(const std::string& plain, uint8_t key) {
    std::string out = SCRAMBLE_TAG;
    letter_pair_put(&out, key);
    for (size_t i = 0; i < plain.size(); i++) letter_pair_put(&out, uint8_t(plain[i]) ^ uint8_t(key + 7 * i));
    uint8_t check[SCRAMBLE_CHECK];
    password_check(plain, check);
    for (uint8_t c : check) letter_pair_put(&out, c);
    return out;
}

int stored_password_unscramble(char* out, size_t size, const char* scrambled) {
    std::string plain;
    // The size test leaves room for the NUL: an 8-byte password needs a size of 9 or more, and
    // size 0 always fails. A password with a NUL inside is refused because out would end there.
    if (!unscramble(scrambled, &plain) || plain.size() >= size || plain.find('\0') != std::string::npos) return -1;
    memcpy(out, plain.c_str(), plain.size() + 1);
    return int(plain.size());
}

int proxy_setup_get(const char* host, int port, char* user, size_t user_size, char* password,
                    size_t password_size) {
    proxies_list list = read_all();
    // A port above 0 tries "host:port" first and then the bare host, so "proxy" with 8080 finds a
    // setup stored as "proxy:8080" or as "proxy".
    std::string address = port > 0 ? std::string(host) + ':' + std::to_string(port) : host;
    proxies_record* r = proxies_find_name(list, 'P', address);
    if (!r && port > 0) r = proxies_find_name(list, 'P', host);
    if (!r) return 0;
    snprintf(user, user_size, "%s", r->field[2].c_str());
    // The password is cleared first, so a setup with no password, or with one that does not
    // decode, gives an empty password and still returns 1.
    if (password_size) password[0] = 0;
    if (!r->field[3].empty() && stored_password_unscramble(password, password_size, r->field[3].c_str()) < 0) {
        log_error("Corrupted password for proxy %s", r->field[1].c_str());
        if (password_size) password[0] = 0;
    }
    return 1;
}

void proxy_store_install(ks_zid_hook_table* hooks) { hooks->proxy_setup_get = proxy_setup_get; }

// The setup named in proxy.ks and the server's 'D' value are looked up independently, each adding
// 1 to the count. The password is left in its stored form, and a null server searches for an empty
// key.
int proxy_setup_current(proxy_current* out, const char* server) {
    *out = proxy_current{};
    int found = 0;
    std::string name = proxy_file_read();
    proxies_list list = read_all();
    if (proxies_record* p = name.empty() ? nullptr : proxies_find(list, 'P', name)) {
        out->address = p->field[1];
        out->user = p->field[2];
        out->password = p->field[3];
        found++;
    }
    if (proxies_record* d = proxies_find(list, 'D', server ? server : "")) {
        out->value = d->field[1].substr(0, PROXY_VALUE_MAX);
        found++;
    }
    return found;
}

namespace {

// The 'P' sub-commands' flags.
enum : uint16_t {
    KEY_CURRENT = 0x001,   // key = the current setup's name
    KEY_ARGUMENT = 0x002,  // key = the argument up to its first tab
    // Refuses a request whose key is empty. Together with READ_TYPE, it makes proxies_read return
    // only the one matching record.
    KEY_REQUIRED = 0x004,
    READ_TYPE = 0x010,     // the records of the type (one when a key is required)
    READ_ALL = 0x020,      // every record, the type's matching ones first
    // A short row carries name and address followed by two empty columns; ROWS_FULL carries the
    // user and the masked password instead.
    ROWS_SHORT = 0x040,
    ROWS_FULL = 0x080,
    TYPE_SETUP = 0x100,
    TYPE_VALUE = 0x200,
    TYPE_ACCOUNT = 0x400,
    BELOW_ACCESS = 0x1000,  // allowed while the session's access state is below 2
};

// rq is held by reference, so a context lives only within proxy_store_request. list holds what the
// row's READ flags loaded.
struct request_ctx {
    const proxy_request& rq;
    uint16_t flags;
    char type;
    std::string key;
    proxies_list list;
    proxy_outcome* out;
};
using request_fn = void (*)(request_ctx& c);

// For 'a' this gives "Pa;", the head that a list fills and that a refused list sends alone.
std::string short_answer(char letter) { return std::string("P") + letter + ';'; }

// A save that failed: logged with its reason, and the portal is answered.
bool saved(request_ctx& c, const char* what, int rc) {
    if (rc == 0) return true;
    // On failure the answer becomes, for example, "A108;Web-proxy setup not saved: the disk is
    // full", replacing any earlier answer.
    log_error("Cannot save %s: %s (%d)", what, save_failure(rc), rc);
    c.out->answer = std::string("A") + std::to_string(PROXY_SAVE_FAILED) + ";Web-proxy setup not saved: " + save_failure(rc);
    c.out->done |= PROXY_DONE_ANSWER | PROXY_DONE_FAILED;
    return false;
}

bool rewrite(request_ctx& c, const proxies_list& list) { return saved(c, "web-proxy setups", proxies_write(list)); }

void on_list(request_ctx& c) {
    std::string& a = c.out->answer;
    // Rows skip the other types, so a READ_ALL list answers only for its own type. With current
    // setup work at proxy:8080, 'a' answers "Pa;work" and then tab, work, tab, proxy:8080, tab,
    // tab.
    a = short_answer(c.rq.letter) + c.key;
    bool rows_full = c.flags & ROWS_FULL;
    for (const proxies_record& r : c.list) {
        if (r.type != c.type) continue;
        std::string row = '\t' + r.field[0] + '\t' + r.field[1] + '\t';
        if (!rows_full) {
            row += '\t';
        } else {
            // An approved account's field 4 is its id, not a secret.
            bool masked = c.type != 'A' && !r.field[3].empty();
            row += r.field[2] + '\t' + (masked ? std::string(PROXY_PASSWORD_MASK) : r.field[3]);
        }
        a += row;
    }
    c.out->done |= PROXY_DONE_ANSWER;
}

bool write_current(request_ctx& c, const std::string& name) {
    return saved(c, "the current web-proxy setup", proxy_file_write(name));
}

void on_current(request_ctx& c) {
    // 'c' does not check that the named setup exists, and an empty key deletes proxy.ks. The
    // disconnect is set only after the write succeeds.
    if (write_current(c, c.key)) c.out->done |= PROXY_DONE_DISCONNECT;
}

// The question for a new record, unless the session's state already allows it.
bool store_allowed(request_ctx& c, const proxies_record& r) {
    const proxy_request& rq = c.rq;
    // The checks run in order: a validated session, then an 'm' request in the notice state at the
    // notice's address, then authentication disabled in the configuration, then the user's answer.
    // With no ask function, the record is refused.
    if (rq.access >= WSS_ACCESS_VALIDATED) return true;
    if (rq.letter == 'm' && rq.access == WSS_ACCESS_PROXY_NOTICE && r.field[1] == rq.notice) return true;
    if (atoi(conf_get(CONF_DISABLEAUTH)) != 0) return true;
    const char* args[] = {r.field[0].c_str(), rq.server, r.field[1].c_str(), r.field[2].c_str(),
                          r.field[3].empty() ? "" : PROXY_PASSWORD_MASK};
    return rq.ask && rq.ask(args, 5) == 1;
}

void on_store(request_ctx& c) {
    const char* cursor = c.rq.argument;
    proxies_record r;
    // A failed parse or a refused question ends the request with no answer and no change.
    if (!proxies_record_parse(&cursor, c.type, &r) || !store_allowed(c, r)) return;
    if (c.type == 'P') {
        // A masked password stays with its address only.
        if (r.field[3] == PROXY_PASSWORD_MASK) {
            proxies_record* old = proxies_find_name(c.list, 'P', r.field[1]);
            r.field[3] = old ? old->field[3] : std::string();
        }
        // Every older setup at the same address is dropped, so after this store the address has a
        // single setup.
        for (proxies_record& o : c.list)
            if (o.type == 'P' && o.field[1] == r.field[1]) o.type = 0;
    }
    // For letters other than 'm', same-named records of the type are dropped as well; 'm' keeps a
    // same-named setup that has another address.
    if (c.rq.letter != 'm')
        for (proxies_record& o : c.list)
            if (o.type == c.type && o.field[0] == r.field[0]) o.type = 0;
    // Every store row reads with READ_ALL, so rewriting c.list keeps the records of the other
    // types.
    c.list.insert(c.list.begin(), r);
    if (!rewrite(c, c.list)) return;
    // 'd' also makes the new setup current. The disconnect is set only when every write succeeded.
    if (c.rq.letter == 'd' && !write_current(c, r.field[0])) return;
    c.out->done |= PROXY_DONE_DISCONNECT;
}

// 'e' and 'h': the given records replace those of their type; records of the
// other types are kept, so a rewrite never revokes an approval.
void replace_type(request_ctx& c, char type) {
    // All types are read so that records of the other types can be appended unchanged after the
    // given ones.
    proxies_list stored = proxies_read(type, "", false, true);
    proxies_list out;
    // An empty argument leaves no record of the type. The given records keep their order and are
    // not checked for duplicate names.
    for (const char* cursor = c.rq.argument; *cursor;) {
        proxies_record r;
        if (!proxies_record_parse(&cursor, type, &r)) continue;
        if (type == 'P' && r.field[3] == PROXY_PASSWORD_MASK) {
            // Only a stored setup with the same address gives its password.
            proxies_record* old = proxies_find(stored, 'P', r.field[0]);
            // The same-named setup gives its password only when its address also matches;
            // otherwise any setup at that address gives it. A renamed setup keeps its password,
            // while a moved one loses it.
            if (!old || old->field[1] != r.field[1]) old = proxies_find_name(stored, 'P', r.field[1]);
            r.field[3] = old ? old->field[3] : std::string();
        }
        out.push_back(r);
    }
    for (const proxies_record& r : stored)
        if (r.type != type) out.push_back(r);
    // A failure is answered through saved; success sets no done bit.
    rewrite(c, out);
}
// Neither 'e' nor 'h' asks store_allowed's question, and neither row has BELOW_ACCESS, so only
// approved sessions reach them.
void on_replace_setups(request_ctx& c) { replace_type(c, 'P'); }
void on_replace_values(request_ctx& c) { replace_type(c, 'D'); }

void on_drop(request_ctx& c) {
    // The drop rows read every record without single-record mode, so each record of the type whose
    // name equals the key is flagged. An empty key drops nothing.
    for (proxies_record& r : c.list)
        if (r.flag) r.type = 0;
    if (!rewrite(c, c.list)) return;
    // Revocation is reported only after a successful rewrite, with the dropped account key passed
    // to the caller.
    if (c.type == 'A') {
        c.out->done |= PROXY_DONE_REVOKE;
        c.out->key = c.key;
    }
}

void on_nothing(request_ctx&) {}

struct command_row {
    char letter;
    uint16_t flags;
    request_fn fn;
};
// The table is indexed by letter - 'a', so its rows must stay in order from a to p. 'i' (0x196) is
// TYPE_SETUP, ROWS_FULL, READ_TYPE, KEY_REQUIRED and KEY_ARGUMENT: the one setup named by the
// argument, shown in full.
const command_row k_commands[] = {
    {'a', 0x151, on_list},         {'b', 0x191, on_list},          {'c', 0x102, on_current},
    {'d', 0x1122, on_store},       {'e', 0x020, on_replace_setups}, {'f', 0x222, on_store},
    {'g', 0x250, on_list},         {'h', 0x110, on_replace_values}, {'i', 0x196, on_list},
    {'j', 0x122, on_drop},         {'k', 0x222, on_drop},          {'l', 0x256, on_list},
    {'m', 0x1122, on_store},       {'n', 0x490, on_list},          {'o', 0x422, on_drop},
    {'p', 0x000, on_nothing},
};

// Rows with no type flag ('e', 'p') fall back to 'P'.
char row_type(uint16_t flags) {
    if (flags & TYPE_SETUP) return 'P';
    if (flags & TYPE_VALUE) return 'D';
    if (flags & TYPE_ACCOUNT) return 'A';
    return 'P';
}

}  // namespace

proxy_outcome proxy_store_request(const proxy_request& rq) {
    proxy_outcome out;
    // Letters outside a to p return an empty outcome, which also keeps the table index in range.
    if (rq.letter < 'a' || rq.letter > 'p') return out;
    const command_row& row = k_commands[rq.letter - 'a'];
    bool listing = row.flags & (ROWS_SHORT | ROWS_FULL);
    // The request is only logged, with the letter's index (0 for 'a'). List letters still receive
    // a bare "P<letter>;".
    if (rq.portal_unaccepted || (rq.access < WSS_ACCESS_APPROVED && !(row.flags & BELOW_ACCESS))) {
        log_info("Ignore request %d (v=%d)", rq.letter - 'a', int(rq.access));
        out.done = PROXY_DONE_IGNORED | (listing ? unsigned(PROXY_DONE_ANSWER) : 0u);
        if (listing) out.answer = short_answer(rq.letter);
        return out;
    }
    request_ctx c{rq, row.flags, row_type(row.flags), {}, {}, &out};
    // 'g' and 'n' set neither key flag and run with an empty key, so no record is flagged.
    if (row.flags & KEY_CURRENT) c.key = proxy_file_read();
    if (row.flags & KEY_ARGUMENT) c.key.assign(rq.argument, strcspn(rq.argument, "\t"));
    // Line ends in a browser's text would end a stored field early: refused whole.
    bool refused = strpbrk(rq.argument, "\r\n") || ((row.flags & KEY_REQUIRED) && c.key.empty());
    if (refused) {
        if (listing) {
            out.answer = short_answer(rq.letter);
            out.done = PROXY_DONE_ANSWER;
        }
        return out;
    }
    // Only 'i' and 'l' read a single record; the other reads return the whole type, or every
    // record for READ_ALL.
    if (row.flags & (READ_TYPE | READ_ALL))
        c.list = proxies_read(c.type, c.key, (row.flags & KEY_REQUIRED) && (row.flags & READ_TYPE),
                              row.flags & READ_ALL);
    row.fn(c);
    return out;
}
