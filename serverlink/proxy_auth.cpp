// The proxy account, password texts, and the choice of scheme with the
// Basic and Digest values; NTLM's messages are in proxy_ntlm.cpp.
#include "serverlink/proxy_auth.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <strings.h>

#include "crypto/aes.h"
#include "crypto/hash.h"

size_t proxy_ntlm_value(const proxy_account* acct, const proxy_challenge* ch, int version,
                        const proxy_auth_inputs* in, char* out, size_t size);
bool proxy_ntlm_lacks_target_info(const proxy_challenge* ch);

namespace {

// Basic needs this much room left in the request.
constexpr size_t BASIC_ROOM = 200;

// Each thread keeps its own nonce counts; proxy_auth_inputs_fill points every input set filled on
// that thread at this table, so Digest nonce counts carry across requests.
thread_local proxy_nonce_counts t_nonces = {};

// Copies n bytes of p as a terminated text, cut to size - 1 bytes; a part that is exactly "#" is
// stored as empty.
void copy_part(char* out, size_t size, const char* p, size_t n) {
    if (n == 1 && p[0] == '#') n = 0;
    if (n >= size) n = size - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

// Reads "&#N;" at p: the code point (over 0x10FFFF as '?') and the length
// of the reference, or 0 when p holds none.
size_t entity_at(const char* p, uint32_t* cp) {
    // Example: "&#233;" yields cp 233 and returns 6: two bytes of prefix, three digits and the
    // ';'. "&#;" and a missing ';' both return 0, so the '&' is kept as an ordinary byte.
    if (p[0] != '&' || p[1] != '#') return 0;
    uint32_t v = 0;
    size_t i = 2;
    // Ten digits could wrap a 32-bit value back into range: past the last
    // code point the value stays there.
    for (; p[i] >= '0' && p[i] <= '9' && i < 12; i++) v = v > 0x10FFFF ? v : v * 10 + uint32_t(p[i] - '0');
    // i == 2 means no digit followed "&#"; the i < 12 bound allows at most ten digits.
    if (i == 2 || p[i] != ';') return 0;
    *cp = v > 0x10FFFF ? '?' : v;
    return i + 1;
}

// Encodes cp as one to four UTF-8 bytes into a local buffer first, so nothing is written when the
// whole sequence does not fit; 0 then tells the caller to stop. Example: 0xE9 gives 0xC3 0xA9.
size_t put_utf8(uint32_t cp, char* out, size_t room) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = char(0xC0 | cp >> 6);
        b[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = char(0xE0 | cp >> 12);
        b[1] = char(0x80 | (cp >> 6 & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = char(0xF0 | cp >> 18);
        b[1] = char(0x80 | (cp >> 12 & 0x3F));
        b[2] = char(0x80 | (cp >> 6 & 0x3F));
        b[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (n > room) return 0;
    memcpy(out, b, n);
    return n;
}

// The next code point of a UTF-8 text (a byte that is not UTF-8 counts as
// Latin-1) and its length.
size_t next_code_point(const char* p, uint32_t* cp) {
    // A lead byte below 0xC0 (a stray continuation byte) gets n = 0 and is taken alone as Latin-1.
    auto u = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    if (u(0) < 0x80) {
        *cp = u(0);
        return 1;
    }
    size_t n = u(0) >= 0xF0 ? 4 : u(0) >= 0xE0 ? 3 : u(0) >= 0xC0 ? 2 : 0;
    uint32_t v = n == 4 ? u(0) & 7 : n == 3 ? u(0) & 15 : u(0) & 31;
    for (size_t i = 1; i < n; i++) {
        // A terminator is not a continuation byte, so a sequence cut off by the end of the text
        // stops here and the lead byte is taken alone.
        if ((u(i) & 0xC0) != 0x80) {
            n = 0;
            break;
        }
        v = v << 6 | (u(i) & 0x3F);
    }
    if (n == 0) {
        *cp = u(0);
        return 1;
    }
    *cp = v > 0x10FFFF ? '?' : v;
    return n;
}

// MD5 over the pieces, as hexadecimal.
void md5_hex(std::initializer_list<proxy_auth_piece> pieces, char out[33]) {
    uint8_t d[16];
    proxy_auth_md5_list(pieces, d);
    proxy_auth_hex(d, 16, out);
}

// Writes value with '"' and '\' escaped, in quotes.
bool put_quoted(char*& w, char* end, const char* value) {
    // Each check keeps w below end; callers pass end one short of the buffer's last byte so the
    // terminator always fits. On false, w has already moved past whatever part was written.
    if (w >= end) return false;
    *w++ = '"';
    for (const char* v = value; *v; v++) {
        if ((*v == '"' || *v == '\\') && w < end) *w++ = '\\';
        if (w >= end) return false;
        *w++ = *v;
    }
    if (w >= end) return false;
    *w++ = '"';
    return true;
}

bool put_text(char*& w, char* end, const char* t) {
    size_t n = strlen(t);
    if (size_t(end - w) < n) return false;
    memcpy(w, t, n);
    w += n;
    return true;
}

// qop holds "auth" as one of its comma-separated values.
bool qop_has_auth(const char* qop) {
    // Example: "auth-int, auth" skips "auth-int" (8 bytes) and matches the next token; the
    // comparison ignores case.
    for (const char* p = qop; *p;) {
        while (*p == ' ' || *p == ',') p++;
        size_t n = strcspn(p, ", ");
        if (n == 4 && strncasecmp(p, "auth", 4) == 0) return true;
        p += n;
    }
    return false;
}

// The algorithm named as we compare it: lower case.
void algorithm_name(const char* given, char* out, size_t size) {
    snprintf(out, size, "%s", given);
    proxy_auth_lower(out);
}

// Only an empty algorithm, "md5" or "md5-sess" is answered, and a qop list without "auth" gives 0.
// The user is the bare name when the challenge realm equals the account domain, ignoring case, and
// the whole account text otherwise.
size_t digest_value(const proxy_account* a, const proxy_challenge* ch, const char* uri, const proxy_auth_inputs* in,
                    char* out, size_t size) {
    char algorithm[sizeof ch->algorithm];
    algorithm_name(ch->algorithm, algorithm, sizeof algorithm);
    bool sess = strcmp(algorithm, "md5-sess") == 0;
    if (algorithm[0] && !sess && strcmp(algorithm, "md5") != 0) return 0;
    bool qop = ch->qop[0] != 0;
    if (qop && !qop_has_auth(ch->qop)) return 0;
    const char* user = strcasecmp(ch->realm, a->domain) == 0 ? a->user : a->whole;
    char password[256];
    proxy_auth_to_utf8(a->password, password, sizeof password);
    char ha1[33], ha2[33], response[33], cnonce[33], nc[9];
    proxy_auth_hex(in->cnonce, 16, cnonce);
    // With qop, nc is this nonce's use count in eight hex digits, e.g. "00000002" on its second
    // use; without qop the count is not taken.
    snprintf(nc, sizeof nc, "%08x", qop ? proxy_nonce_use(in->nonces, ch->nonce) : 0u);
    uint8_t d[16];
    proxy_auth_md5_list({user, ":", ch->realm, ":", password}, d);
    // For md5-sess the raw 16 digest bytes, not their hex, are hashed again with the nonce and the
    // cnonce.
    if (sess) proxy_auth_md5_list({{d, 16}, ":", ch->nonce, ":", cnonce}, d);
    proxy_auth_hex(d, 16, ha1);
    md5_hex({"CONNECT:", uri}, ha2);
    if (qop)
        md5_hex({ha1, ":", ch->nonce, ":", nc, ":", cnonce, ":auth:", ha2}, response);
    else
        md5_hex({ha1, ":", ch->nonce, ":", ha2}, response);
    // The UTF-8 password copy is wiped once both hashes are made, before any output is written.
    memset(password, 0, sizeof password);
    char* w = out;
    // One byte is held back so the terminator written after a successful build always fits.
    char* end = out + size - 1;
    bool ok = put_text(w, end, "Digest username=") && put_quoted(w, end, user) && put_text(w, end, ",realm=") &&
              put_quoted(w, end, ch->realm) && put_text(w, end, ",nonce=") && put_quoted(w, end, ch->nonce) &&
              put_text(w, end, ",uri=") && put_quoted(w, end, uri) && put_text(w, end, ",response=") &&
              put_quoted(w, end, response) && put_text(w, end, ",algorithm=") &&
              put_text(w, end, ch->algorithm[0] ? ch->algorithm : "MD5");
    if (ok && qop)
        ok = put_text(w, end, ",qop=") && put_quoted(w, end, "auth") && put_text(w, end, ",cnonce=") &&
             put_quoted(w, end, cnonce) && put_text(w, end, ",nc=") && put_text(w, end, nc);
    if (ok && ch->opaque[0]) ok = put_text(w, end, ",opaque=") && put_quoted(w, end, ch->opaque);
    if (!ok) return 0;
    *w = 0;
    return size_t(w - out);
}

// Produces "Basic " followed by the base64 of "whole:password". The encoder is given size -
// BASIC_ROOM - 6 bytes, so BASIC_ROOM bytes of out stay free. An over-long credential, size below
// 206, or a zero from base64_encode all give 0.
size_t basic_value(const proxy_account* a, char* out, size_t size) {
    char password[256], plain[520];
    proxy_auth_to_utf8(a->password, password, sizeof password);
    int n = snprintf(plain, sizeof plain, "%s:%s", a->whole, password);
    memset(password, 0, sizeof password);
    if (n < 0 || size_t(n) >= sizeof plain || size < BASIC_ROOM + 6) return 0;
    memcpy(out, "Basic ", 6);
    size_t k = base64_encode(plain, size_t(n), out + 6, size - BASIC_ROOM - 6);
    memset(plain, 0, sizeof plain);
    return k ? k + 6 : 0;
}

// The first challenge of this scheme in the proxy's answer, or null when the scheme is not
// offered.
const proxy_challenge* offered(const proxy_answer* a, uint8_t scheme) {
    for (int i = 0; i < a->scheme_count; i++)
        if (a->schemes[i].scheme == scheme) return &a->schemes[i];
    return nullptr;
}

// The NTLM scheme to answer: the one with a token when there is one.
const proxy_challenge* offered_ntlm(const proxy_answer* a) {
    const proxy_challenge* any = nullptr;
    for (int i = 0; i < a->scheme_count; i++)
        if (a->schemes[i].scheme == PROXY_SCHEME_NTLM) {
            if (a->schemes[i].ntlm[0]) return &a->schemes[i];
            any = &a->schemes[i];
        }
    return any;
}

// The NTLM message for this answer, moving the exchange on: a negotiate,
// then the authenticate for the proxy's challenge; version 2 first, version
// 1 after a refused version 2 or for a well-formed challenge without target
// information. A negotiate answered without a challenge, or a challenge that
// cannot be read, ends NTLM (0): the proxy is not asked again and again.
size_t ntlm_step(const proxy_account* acct, const proxy_challenge* ch, int* stage, const proxy_auth_inputs* in,
                 char* out, size_t size) {
    // A challenge token means the proxy has answered a negotiate; without a token the first
    // message is a negotiate.
    bool has_token = ch->ntlm[0] != 0;
    bool after_negotiate = *stage == PROXY_ST_NTLM2_NEGOTIATE || *stage == PROXY_ST_NTLM_NEGOTIATE;
    if (!has_token && after_negotiate) return 0;
    // Version 2 is tried while the stage is at most PROXY_ST_NTLM2_NEGOTIATE; any later stage up
    // to PROXY_ST_NTLM_NEGOTIATE makes version 1.
    int version = *stage <= PROXY_ST_NTLM2_NEGOTIATE ? 2 : 1;
    size_t n = proxy_ntlm_value(acct, ch, version, in, out, size);
    if (!n && version == 2 && has_token && proxy_ntlm_lacks_target_info(ch)) {
        version = 1;
        n = proxy_ntlm_value(acct, ch, version, in, out, size);
    }
    // The stage records which version and which message were sent, so the next answer continues
    // the same exchange.
    if (n)
        *stage = version == 2 ? (has_token ? PROXY_ST_NTLM2_AUTH : PROXY_ST_NTLM2_NEGOTIATE)
                              : (has_token ? PROXY_ST_NTLM_AUTH : PROXY_ST_NTLM_NEGOTIATE);
    return n;
}

}  // namespace

void proxy_account_parse(const char* text, const char* password, const char* default_ws, proxy_account* out) {
    memset(out, 0, sizeof *out);
    out->basic_allowed = true;
    copy_part(out->whole, sizeof out->whole, text, strlen(text));
    copy_part(out->password, sizeof out->password, password, strlen(password));
    const char* colon = strchr(text, ':');
    const char* rest = text;
    if (colon) {
        copy_part(out->workstation, sizeof out->workstation, text, size_t(colon - text));
        rest = colon + 1;
    } else {
        copy_part(out->workstation, sizeof out->workstation, default_ws, strlen(default_ws));
    }
    const char* slash = strchr(rest, '\\');
    const char* at = strchr(rest, '@');
    if (slash) {
        copy_part(out->domain, sizeof out->domain, rest, size_t(slash - rest));
        copy_part(out->user, sizeof out->user, slash + 1, strlen(slash + 1));
    } else if (at) {
        copy_part(out->user, sizeof out->user, rest, size_t(at - rest));
        copy_part(out->domain, sizeof out->domain, at + 1, strlen(at + 1));
    } else {
        copy_part(out->user, sizeof out->user, rest, strlen(rest));
    }
}

// out needs 2 * n + 1 bytes; the digits are lower case.
void proxy_auth_hex(const uint8_t* p, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}

void proxy_auth_md5_list(std::initializer_list<proxy_auth_piece> pieces, uint8_t out[16]) {
    md5_ctx c;
    md5_init(&c);
    for (const proxy_auth_piece& p : pieces) md5_update(&c, p.data, p.len);
    md5_final(out, &c);
}

// Only the first eight pieces are hashed; any after them are dropped.
void proxy_auth_hmac_md5(const void* key, size_t key_len, std::initializer_list<proxy_auth_piece> pieces,
                         uint8_t out[16]) {
    constexpr size_t MAX_PIECES = 8;
    hmac_part parts[MAX_PIECES];
    size_t n = 0;
    for (const proxy_auth_piece& p : pieces)
        if (n < MAX_PIECES) parts[n++] = {p.data, p.len};
    hmac_md5_v(parts, n, key, key_len, out);
}

void proxy_auth_upper(char* t) {
    for (; *t; t++)
        if (*t >= 'a' && *t <= 'z') *t = char(*t - 'a' + 'A');
}

void proxy_auth_lower(char* t) {
    for (; *t; t++)
        if (*t >= 'A' && *t <= 'Z') *t = char(*t - 'A' + 'a');
}

// Bytes are copied unchanged; only "&#N;" references are turned into UTF-8. It stops early when an
// encoded reference would not fit, and always terminates out when size is at least 1. The result
// counts the references turned.
int proxy_auth_to_utf8(const char* text, char* out, size_t size) {
    if (!size) return 0;
    size_t k = 0;
    int turned = 0;
    for (const char* p = text; *p && k + 1 < size;) {
        uint32_t cp;
        size_t e = entity_at(p, &cp);
        if (!e) {
            out[k++] = *p++;
            continue;
        }
        size_t w = put_utf8(cp, out + k, size - 1 - k);
        if (!w) break;
        k += w;
        p += e;
        turned++;
    }
    out[k] = 0;
    return turned;
}

// Writes UTF-16LE, decoding the text as UTF-8 with Latin-1 for stray bytes and turning references
// too. A code point at 0x10000 or above becomes a surrogate pair, e.g. 0x1F600 becomes 0xD83D
// 0xDE00. A pair that does not fit is dropped whole and ends the text; out is not terminated and
// its length goes to *len.
int proxy_auth_to_utf16(const char* text, uint8_t* out, size_t size, size_t* len) {
    size_t k = 0;
    int turned = 0;
    for (const char* p = text; *p;) {
        uint32_t cp;
        size_t e = entity_at(p, &cp);
        p += e ? e : next_code_point(p, &cp);
        uint16_t units[2] = {uint16_t(cp), 0};
        size_t n = 1;
        if (cp >= 0x10000) {
            units[0] = uint16_t(0xD800 | (cp - 0x10000) >> 10);
            units[1] = uint16_t(0xDC00 | ((cp - 0x10000) & 0x3FF));
            n = 2;
        }
        if (k + 2 * n > size) break;
        for (size_t i = 0; i < n; i++) {
            out[k++] = uint8_t(units[i]);
            out[k++] = uint8_t(units[i] >> 8);
        }
        if (e) turned++;
    }
    *len = k;
    return turned;
}

// Returns how many times this nonce has been answered, counting this use. A nonce not in the table
// takes the least recently used slot, with empty slots first, and restarts at 1.
uint32_t proxy_nonce_use(proxy_nonce_counts* t, const char* nonce) {
    if (!t) return 1;  // no memory of nonces: every answer is a nonce's first use
    int slot = 0;
    for (int i = 0; i < proxy_nonce_counts::SLOTS; i++) {
        if (t->count[i] && strcmp(t->nonce[i], nonce) == 0) {
            slot = i;
            break;
        }
        if (t->used[i] < t->used[slot]) slot = i;
        // This is reached only when no slot held the nonce, since a match breaks out of the loop
        // before the last slot.
        if (i == proxy_nonce_counts::SLOTS - 1) {
            snprintf(t->nonce[slot], sizeof t->nonce[slot], "%s", nonce);
            t->count[slot] = 0;
        }
    }
    t->used[slot] = ++t->clock;
    return ++t->count[slot];
}

void proxy_auth_inputs_fill(proxy_auth_inputs* in) {
    rng_fill_bytes(in->client, sizeof in->client);
    rng_fill_bytes(in->cnonce, sizeof in->cnonce);
    in->nonces = &t_nonces;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The Unix seconds are shifted by a fixed offset, then the whole time is counted in
    // 100-nanosecond ticks; tv_nsec 250 adds 2 ticks.
    in->time = (uint64_t(ts.tv_sec) + 11644473600ULL) * 10000000ULL + uint64_t(ts.tv_nsec) / 100;
}

// Schemes are tried in a fixed order: Digest, then NTLM, then Basic. *stage keeps a scheme that
// has already been tried from being sent again, and 0 with *why set explains a scheme that was
// skipped.
size_t proxy_auth_build(const proxy_account* acct, const proxy_answer* answer, const char* uri, int* stage,
                        const proxy_auth_inputs* in, char* out, size_t size, const char** why) {
    *why = nullptr;
    if (!acct->whole[0] || size < 16) return 0;
    const proxy_challenge* ch = offered(answer, PROXY_SCHEME_DIGEST);
    // Digest is answered only before any scheme has succeeded; when it cannot be built, NTLM and
    // Basic are still tried.
    if (ch && *stage <= PROXY_ST_PLAIN) {
        size_t n = digest_value(acct, ch, uri, in, out, size);
        if (n) {
            *stage = PROXY_ST_DIGEST;
            return n;
        }
    }
    ch = offered_ntlm(answer);
    if (ch && *stage <= PROXY_ST_NTLM_NEGOTIATE) {
        // Without a domain the NTLM step is skipped but Basic may still answer; *why keeps the
        // reason.
        if (!acct->domain[0]) {
            *why = "Proxy requires NTLM authentication, but proxy account does not include \"DOMAIN\\\" prefix.";
        } else {
            size_t n = ntlm_step(acct, ch, stage, in, out, size);
            if (n) return n;
        }
    }
    ch = offered(answer, PROXY_SCHEME_BASIC);
    // Basic is used only for a challenge that carried a realm, and at most once.
    if (ch && ch->has_realm && *stage < PROXY_ST_BASIC) {
        if (!acct->basic_allowed) {
            *why = "Basic authorization withheld from a proxy the settings do not name";
            return 0;
        }
        size_t n = basic_value(acct, out, size);
        if (n) {
            *stage = PROXY_ST_BASIC;
            return n;
        }
    }
    return 0;
}
