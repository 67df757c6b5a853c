// The small step language of keystead-sim's --after-login.
#include <fstream>
#include <iterator>
#include <map>

#include "internal.h"

namespace keystead {

namespace {

// Parses with base 0, so "0x1f" reads as hex, a leading "0" as octal and anything else as decimal.
// It succeeds only when the whole string is consumed, so "30s" fails. std::stoul throws on an
// empty string, on text with no digits and on values out of range; each throw is caught and
// returns false.
bool number(const std::string& s, unsigned long& out) {
  try {
    size_t used = 0;
    out = std::stoul(s, &used, 0);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// Each pair of characters is parsed as one byte by prefixing "0x" and calling number, so "0a1F"
// gives {0x0a, 0x1f}. An odd length is refused. An empty string succeeds with an empty result,
// which is what lets notice=MODULE:KIND leave out its HEX part.
bool hex_bytes(const std::string& s, Bytes& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long v;
    if (!number("0x" + s.substr(i, 2), v)) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// Built once, on first use, as a function-local static. The names here must match the list the
// bad= step gives in its error text.
const std::map<std::string, BadRecord>& bad_records() {
  static const std::map<std::string, BadRecord> m = {
      {"major", BadRecord::major_version},    {"minor", BadRecord::minor_version},
      {"oversize", BadRecord::oversize},      {"pxp20", BadRecord::pxp_body_20},
      {"checksum", BadRecord::pxp_checksum},  {"length", BadRecord::pxp_length_over},
      {"mac", BadRecord::tls_mac},            {"short", BadRecord::tls_short}};
  return m;
}

// Steps written without '=' must be in kPlain, and steps written as KEY=VALUE must be in kValued.
// A plain name given a value, or a valued name given none, is therefore unknown.
const char* const kPlain[] = {"keepalive", "added",  "deleted", "remote-off", "token-unknown",
                              "reconnect", "silence", "reset",  "close",      "fragment",
                              "pair",      "partial"};
const char* const kValued[] = {"period",  "domain",    "read",      "write", "write-file", "action",
                               "key",     "notice",    "unknown",   "badmodule", "sleep",  "wait",
                               "bad"};

}  // namespace

// Any name that is not in the table gives nullopt rather than a default kind.
std::optional<BadRecord> bad_record_from_name(const std::string& name) {
  auto it = bad_records().find(name);
  if (it == bad_records().end()) return std::nullopt;
  return it->second;
}

// Same lookup rule as bad_record_from_name: unlisted names give nullopt.
std::optional<HandshakeFault> handshake_fault_from_name(const std::string& name) {
  static const std::map<std::string, HandshakeFault> m = {
      {"fail-cert", HandshakeFault::fail_certificate},
      {"version-0302", HandshakeFault::version_0302},
      {"session-id-16", HandshakeFault::session_id_16},
      {"cert-request", HandshakeFault::certificate_request},
      {"alert", HandshakeFault::fatal_alert}};
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The key is the text before the first '='; substr(0, npos) takes the whole step when there is
// none. "period=30" matches kValued, while a bare "period" is checked against kPlain and fails, as
// does "keepalive=1".
bool step_known(const std::string& step) {
  size_t eq = step.find('=');
  std::string key = step.substr(0, eq);
  if (eq == std::string::npos) {
    for (const char* k : kPlain)
      if (key == k) return true;
    return false;
  }
  for (const char* k : kValued)
    if (key == k) return true;
  return false;
}

// The value after the first '=' is split again at its first ':' into a and b; later colons stay in
// b. For "domain=3:x:y", a is "3" and b is "x:y". Unknown steps are refused before anything is
// sent. On failure the reason goes to *error, if one was given, and false is returned.
bool run_step(Session& s, const std::string& step, std::string* error) {
  size_t eq = step.find('=');
  std::string key = step.substr(0, eq);
  std::string val = eq == std::string::npos ? "" : step.substr(eq + 1);
  std::string a = val.substr(0, val.find(':'));
  std::string b = val.find(':') == std::string::npos ? "" : val.substr(val.find(':') + 1);
  unsigned long n = 0;
  // Returns false so that every branch can simply return fail(...).
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  auto sent = [&](bool ok) { return ok ? true : fail("send failed"); };
  if (!step_known(step)) return fail("unknown step");

  // Template with opcode 5 and flags 1, copied or reused by fragment, pair, partial and badmodule.
  Message ka;
  ka.opcode = 5;
  ka.flags = 1;
  if (key == "keepalive") return sent(s.send_keepalive(true));
  if (key == "added") return sent(s.send_notice(1));
  if (key == "deleted") return sent(s.send_notice(2));
  if (key == "remote-off") return sent(s.send_notice(3));
  if (key == "token-unknown") return sent(s.send_notice(6, {1}));
  if (key == "reconnect") return sent(s.send_reconnect());
  // These three steps call the session with the comma operator and then report success, because
  // these calls return no result to check.
  if (key == "silence") return s.set_silent(true), true;
  if (key == "reset") return s.reset(), true;
  if (key == "close") return s.close(), true;
  if (key == "fragment") return sent(s.send_fragmented(ka));
  if (key == "pair") return sent(s.send_together(ka, ka));
  // A copy of the template carrying a 40-byte payload of 0x5a bytes.
  if (key == "partial") {
    Message m = ka;
    m.payload.assign(40, 0x5a);
    return sent(s.send_partly_protected(m));
  }
  // The whole value must be a number. It is then narrowed to uint32_t.
  if (key == "period") return number(val, n) ? sent(s.send_period(uint32_t(n))) : fail("period=SECONDS");
  // The code comes from a and is narrowed to uint8_t; the name is everything after the first ':'.
  if (key == "domain")
    return number(a, n) ? sent(s.send_domain(uint8_t(n), b)) : fail("domain=CODE:NAME");
  // read and action pass the whole value, colons included. write sends the raw characters of b as
  // the data under the name a.
  if (key == "read") return sent(s.send_command(1, val));
  if (key == "write") return sent(s.send_command(2, a, Bytes(b.begin(), b.end())));
  // b is a path opened in binary mode. A missing ':' leaves the path empty, so the open fails and
  // the usage text is returned. The file is read whole into memory.
  if (key == "write-file") {
    std::ifstream f(b, std::ios::binary);
    if (a.empty() || !f) return fail("write-file=NAME:PATH");
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return sent(s.send_command(2, a, data));
  }
  if (key == "action") return sent(s.send_command(3, val));
  // "key=00ff:3" gives the key bytes {0x00, 0xff} and mode 3. Without ":MODE" the mode stays empty
  // rather than zero.
  if (key == "key") {
    Bytes k;
    if (!hex_bytes(a, k)) return fail("key=HEX[:MODE]");
    std::optional<uint8_t> mode;
    if (!b.empty()) {
      if (!number(b, n)) return fail("key=HEX[:MODE]");
      mode = uint8_t(n);
    }
    return sent(s.send_key(k, mode));
  }
  if (key == "notice") {
    // MODULE:KIND[:HEX]: the kind and the rest of the payload, to the module.
    std::string kind = b.substr(0, b.find(':'));
    std::string rest = b.find(':') == std::string::npos ? "" : b.substr(b.find(':') + 1);
    // "notice=2:6:01" gives module 2, kind 6 and the extra bytes {0x01}. Unlike the other steps,
    // which silently narrow their numbers, this one refuses a module or kind above 255.
    unsigned long k = 0;
    Bytes more;
    if (!number(a, n) || n > 255 || !number(kind, k) || k > 255 || !hex_bytes(rest, more))
      return fail("notice=MODULE:KIND[:HEX]");
    return sent(s.send_notice(uint8_t(k), more, uint8_t(n)));
  }
  // Only the opcode is set; every other field keeps the default of Message.
  if (key == "unknown") {
    if (!number(val, n)) return fail("unknown=OPCODE");
    Message m;
    m.opcode = uint8_t(n);
    return sent(s.send(m));
  }
  // The keepalive template, sent under the module number given.
  if (key == "badmodule") {
    if (!number(val, n)) return fail("badmodule=N");
    ka.module = uint8_t(n);
    return sent(s.send(ka));
  }
  // Waits up to n milliseconds, or less if the connection closes first. The result is ignored, so
  // this step always succeeds.
  if (key == "sleep") {
    if (!number(val, n)) return fail("sleep=MS");
    s.wait_closed(Millis(n));
    return true;
  }
  // The timeout defaults to 60 seconds. "wait=8" waits 60000 ms, and "wait=8:5" waits 5000 ms.
  // Having nothing arrive in that time counts as a failure.
  if (key == "wait") {
    unsigned long secs = 60;
    if (!number(a, n) || (!b.empty() && !number(b, secs))) return fail("wait=OPCODE[:SECONDS]");
    return s.wait_opcode(uint8_t(n), Millis(secs * 1000)) ? true : fail("nothing arrived");
  }
  // send_bad_record returns false for a fault of the protection the connection does not use.
  if (key == "bad") {
    auto kind = bad_record_from_name(val);
    if (!kind) return fail("bad=major|minor|oversize|pxp20|checksum|length|mac|short");
    return s.send_bad_record(*kind) ? true : fail("not possible on this connection");
  }
  // Reached only by a name listed in kPlain or kValued that no branch above handles.
  return fail("unknown step");
}

}  // namespace keystead
