// keystead-sim: the Keystead test server as a program.
#include <arpa/inet.h>
#include <getopt.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "keystead_sim.h"

using namespace keystead;

namespace {

// Turns the command line into ServerOptions and its Scenario, starts the Server, prints each
// listening method port and each gateway port on standard output, then waits for SIGINT or SIGTERM
// and shuts down. Option values go through parse_number, parse_port, parse_hex and add_relay. Any
// bad or unknown option prints the usage text and exits with status 2, while a failure to start
// the server or to open a gateway exits with 1. Gateways are set up only after the server has
// started, because each one needs the Server to look up sessions.
const char kUsage[] =
    "usage: keystead-sim --cert FILE --key FILE [options]\n"
    "  --listen ADDR           IPv4 address to listen on (repeatable; default 127.0.0.1)\n"
    "  --port1 N|off           method 1 port (default 11444; 0 = any free port)\n"
    "  --port2 N|off           method 2 port (default 443)\n"
    "  --port3 N|off           method 3 port, HTTP upgrade first (default 80)\n"
    "  --log FILE              append the log of what was received to FILE\n"
    "  --quiet                 no log on standard error\n"
    "  --no-message-log        no log line per message (throughput runs)\n"
    " handshake:\n"
    "  --tls 1.2|1.0           answer with TLS 1.2, or with the TLS 1.0 mode and PXP records\n"
    "  --ciphers LIST          OpenSSL cipher list for TLS 1.2\n"
    "  --suite 2f|35           suite of the TLS 1.0 mode (default 2f)\n"
    "  --handshake-fault F     fail-cert, version-0302, session-id-16, cert-request, alert\n"
    "  --pack-handshake        ServerHello, Certificate and ServerHelloDone in one record\n"
    "  --upgrade-host NAME     expected host of the upgrade request (default: any)\n"
    "  --upgrade-fault         change one byte of the upgrade answer\n"
    " session opening:\n"
    "  --no-hello-answer       leave the hello unanswered (setup hang)\n"
    "  --busy S[:COUNT]        answer busy with delay S, COUNT times (default 1)\n"
    "  --first-reply CODE      first reply code (0 accepted, 3, 7, 8, ... rejected)\n"
    "  --first-reply-size N    payload bytes of the first reply (default 36)\n"
    "  --reply-flags N         first reply flags (default 0x04)\n"
    "  --option-byte N, --protocol-level N\n"
    "  --trailer HEX           trailer behind the first reply (sets flag 0x40)\n"
    "  --login-code CODE       login reply code (default 0)\n"
    "  --long-bar              set bit 4 of the login reply code\n"
    "  --login-flags N         login reply byte 3\n"
    "  --appliance-id N, --domain TEXT\n"
    "  --login-key HEX         32-byte record key for login codes 1 and 8 (without\n"
    "                          one, those codes refuse the login)\n"
    "  --stored-key HEX        the device's 16-byte key for login code 2\n"
    "  --module-answer N       answer to module announcements (default 0)\n"
    "  --no-command-blocks     send no command block of the server's own (by default\n"
    "                          module 0 and each accepted module are read from once)\n"
    "  --first-read-after MS   read from module 0 this long after the login reply\n"
    "  --channel-answer N      refuse the client's channel requests with status N\n"
    "  --gateway NAME          a loopback port whose connections become channels to\n"
    "                          module 0's service NAME (repeatable; prints its port)\n"
    "  --ws-target PORT        client channels named \"[WS<text>]\" reach 127.0.0.1:PORT\n"
    "  --keepalive-every S     once authorised, send a keepalive every S seconds\n"
    " relay side (activation of device 4711):\n"
    "  --relay LAN[/PREFIX]:PORT=LOCAL[,com=HEX]  a TCP relay: the client reaches\n"
    "                          LAN:PORT (a subnet with PREFIX), the site's device is\n"
    "                          127.0.0.1:LOCAL (repeatable); com= makes it a COM-port\n"
    "                          relay with those 6 setting bytes (baud index, parity,\n"
    "                          data bits, stop bits, flow, digit) and an optional 7th,\n"
    "                          the time-out in 10 ms\n"
    "  --unknown-device-status N  refuse activations of other devices with status N\n"
    "  --expect-name S, --expect-agent S, --expect-description S, --expect-serial2 S,\n"
    "  --expect-ids SVC:SUB, --expect-period N   what the client must send\n"
    " after login:\n"
    "  --after-login STEPS     comma-separated steps: keepalive, period=N, added, deleted,\n"
    "                          remote-off, token-unknown, domain=CODE:NAME, read=NAME,\n"
    "                          write=NAME:TEXT, write-file=NAME:PATH, action=NAME,\n"
    "                          reconnect, key=HEX[:MODE], notice=MODULE:KIND[:HEX],\n"
    "                          unknown=OP, badmodule=N, silence, reset, close, sleep=MS,\n"
    "                          wait=OP[:S], bad=major|minor|oversize|pxp20|checksum|length|\n"
    "                          mac|short, fragment, pair, partial\n";

// Base 0 lets strtoul read decimal, 0x-prefixed hex or 0-prefixed octal. Success needs a non-empty
// string consumed to its end, no ERANGE, and a value of at most max. For example, "0x10" with max
// 255 gives 16, while "12a" fails because end stops at 'a'.
bool parse_number(const char* s, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = strtoul(s, &end, 0);
  return *s && !*end && errno == 0 && out <= max;
}

// Gives -1 for "off". Otherwise the value must be 0 to 65535, and 0 passes through unchanged.
bool parse_port(const char* s, int& out) {
  unsigned long v;
  if (!strcmp(s, "off")) return out = -1, true;
  if (!parse_number(s, 65535, v)) return false;
  out = int(v);
  return true;
}

// Each character pair is parsed as "0x" plus the pair, capped at 255, so "0a1F" gives {0x0a,
// 0x1f}. An odd length fails. An empty string succeeds with an empty result. out is cleared first,
// so a failure part way leaves the bytes decoded so far.
bool parse_hex(const std::string& s, Bytes& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long v;
    if (!parse_number(("0x" + s.substr(i, 2)).c_str(), 255, v)) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// "LAN[/PREFIX]:PORT=LOCAL[,com=HEX]": one TCP relay record of the site and where its
// traffic goes. The site calls the device 192.168.1.<16 + n>.
bool add_relay(std::string arg, RelaySite& site) {
  RelayRecordSpec r;
  // The ",com=" suffix is cut off first so the rest parses as a plain TCP record. Its hex must
  // decode to 6 or 7 bytes.
  size_t item = arg.find(",com=");
  if (item != std::string::npos) {
    if (!parse_hex(arg.substr(item + 5), r.com_item) || r.com_item.size() < 6 || r.com_item.size() > 7) return false;
    arg.resize(item);
  }
  size_t colon = arg.find(':'), eq = arg.find('=');
  unsigned long port, local, prefix = 32;
  in_addr lan{};
  if (colon == std::string::npos || eq == std::string::npos || eq < colon) return false;
  std::string net = arg.substr(0, colon);
  size_t slash = net.find('/');
  // Without a slash, prefix stays 32, and net.substr(0, npos) below is the whole address text.
  if (slash != std::string::npos && !parse_number(net.substr(slash + 1).c_str(), 32, prefix)) return false;
  if (inet_pton(AF_INET, net.substr(0, slash).c_str(), &lan) != 1 ||
      !parse_number(arg.substr(colon + 1, eq - colon - 1).c_str(), 65535, port) ||
      !parse_number(arg.substr(eq + 1).c_str(), 65535, local))
    return false;
  r.prefix = uint8_t(prefix);
  uint16_t n = uint16_t(site.records.size() + 1);
  r.key = n;
  r.id = 0x1000u + n;
  r.given = htonl(0xc0a80110u + n);
  r.lan = lan.s_addr;
  // The record covers the one LAN port as a range from that port to itself.
  r.ranges = {{uint16_t(port), uint16_t(port)}};
  site.records.push_back(relay_list_record(r));
  site.endpoints.push_back({r.given, uint16_t(port), uint16_t(local), false});
  return true;
}

// A loopback port whose connections become channels to a service of module
// 0 on the newest authorised session.
class Gateway {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, then reads it back with
  // getsockname. If any step fails, port_ stays 0 and no thread starts, which main reports as a
  // gateway that cannot listen. The destructor still closes any fd_ that was opened.
  Gateway(Server& server, std::string service) : server_(server), service_(std::move(service)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) || listen(fd_, 64) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len))
      return;
    port_ = ntohs(sin.sin_port);
    // The accept thread starts only after port_ holds the bound port.
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before shutdown so that when the blocked accept4 fails, run ends rather than
  // looping. fd_ is closed only after the join, so run never uses a closed descriptor.
  ~Gateway() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Each accepted connection goes to the last authorised, unclosed session in server_.sessions()
  // order, and the socket is handed to open_channel. With no such session, the connection is
  // closed at once.
  void run() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Only EINTR is retried. Any other error, including the one that follows shutdown in the
        // destructor, ends the thread.
        if (errno == EINTR) continue;
        return;
      }
      std::shared_ptr<Session> target;
      for (auto& s : server_.sessions())
        if (s->phase() == Phase::authorised && !s->closed()) target = s;
      if (target)
        target->open_channel(service_, c);
      else
        close(c);
    }
  }

  Server& server_;
  const std::string service_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it while run reads it on another thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every relay channel has a reader thread of its own; with one malloc arena
  // per thread a long soak would keep growing arenas it no longer uses.
  mallopt(M_ARENA_MAX, 2);
  // Defaults are set before parsing. A repeated option keeps its last value, except --listen,
  // --gateway, --relay and --after-login, which accumulate.
  ServerOptions o;
  o.port1 = 11444;
  o.port2 = 443;
  o.port3 = 80;
  o.log_to_stderr = true;
  Scenario& sc = o.scenario;
  bool listen_given = false;
  std::vector<std::string> gateways;
  // Values start at 256 so no long option collides with a short option character or with '?',
  // which getopt_long returns for an unknown option and which lands in the default case.
  enum {
    kListen = 256, kPort1, kPort2, kPort3, kCert, kKey, kLog, kQuiet, kTls, kCiphers, kSuite,
    kHsFault, kPack, kUpHost, kUpFault, kNoHello, kBusy, kFirst, kFirstSize, kReplyFlags,
    kOption, kLevel, kTrailer, kLoginCode, kLongBar, kLoginFlags, kAppliance, kDomain, kLoginKey,
    kStoredKey, kModAnswer, kNoBlocks, kFirstRead, kExName, kExAgent, kExDesc, kExSerial2, kExIds, kExPeriod, kAfter, kHelp,
    kNoMsgLog, kKeepalive, kChanAnswer, kGateway, kRelay, kUnknownDevice, kWsTarget
  };
  // has_arg 1 means a required argument and 0 means none. The empty short-option string passed to
  // getopt_long makes every option long-only.
  static const option opts[] = {
      {"listen", 1, nullptr, kListen},         {"port1", 1, nullptr, kPort1},
      {"port2", 1, nullptr, kPort2},           {"port3", 1, nullptr, kPort3},
      {"cert", 1, nullptr, kCert},             {"key", 1, nullptr, kKey},
      {"log", 1, nullptr, kLog},               {"quiet", 0, nullptr, kQuiet},
      {"tls", 1, nullptr, kTls},               {"ciphers", 1, nullptr, kCiphers},
      {"suite", 1, nullptr, kSuite},           {"handshake-fault", 1, nullptr, kHsFault},
      {"pack-handshake", 0, nullptr, kPack},   {"upgrade-host", 1, nullptr, kUpHost},
      {"upgrade-fault", 0, nullptr, kUpFault}, {"no-hello-answer", 0, nullptr, kNoHello},
      {"busy", 1, nullptr, kBusy},             {"first-reply", 1, nullptr, kFirst},
      {"first-reply-size", 1, nullptr, kFirstSize}, {"reply-flags", 1, nullptr, kReplyFlags},
      {"option-byte", 1, nullptr, kOption},    {"protocol-level", 1, nullptr, kLevel},
      {"trailer", 1, nullptr, kTrailer},       {"login-code", 1, nullptr, kLoginCode},
      {"long-bar", 0, nullptr, kLongBar},      {"login-flags", 1, nullptr, kLoginFlags},
      {"appliance-id", 1, nullptr, kAppliance}, {"domain", 1, nullptr, kDomain},
      {"login-key", 1, nullptr, kLoginKey},    {"stored-key", 1, nullptr, kStoredKey},
      {"module-answer", 1, nullptr, kModAnswer}, {"no-command-blocks", 0, nullptr, kNoBlocks},
      {"first-read-after", 1, nullptr, kFirstRead}, {"expect-name", 1, nullptr, kExName},
      {"expect-agent", 1, nullptr, kExAgent},  {"expect-description", 1, nullptr, kExDesc},
      {"expect-serial2", 1, nullptr, kExSerial2}, {"expect-ids", 1, nullptr, kExIds},
      {"expect-period", 1, nullptr, kExPeriod}, {"after-login", 1, nullptr, kAfter},
      {"help", 0, nullptr, kHelp},             {"no-message-log", 0, nullptr, kNoMsgLog},
      {"keepalive-every", 1, nullptr, kKeepalive}, {"channel-answer", 1, nullptr, kChanAnswer},
      {"gateway", 1, nullptr, kGateway},       {"relay", 1, nullptr, kRelay},
      {"unknown-device-status", 1, nullptr, kUnknownDevice}, {"ws-target", 1, nullptr, kWsTarget},
      {nullptr, 0, nullptr, 0}};

  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    unsigned long v = 0;
    // Each case writes its field and sets ok. A false ok exits after the switch, so a field
    // written from a bad value is never used.
    bool ok = true;
    // optarg is null for options that take no argument, hence the empty-string fallback. The cases
    // that pass optarg itself all take a required argument.
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case kListen:
        // The first --listen drops the default address list, and later ones append to the new
        // list.
        if (!listen_given) o.addresses.clear();
        listen_given = true;
        o.addresses.push_back(arg);
        break;
      case kPort1: ok = parse_port(optarg, o.port1); break;
      case kPort2: ok = parse_port(optarg, o.port2); break;
      case kPort3: ok = parse_port(optarg, o.port3); break;
      case kCert: o.cert_file = arg; break;
      case kKey: o.key_file = arg; break;
      case kLog: o.log_file = arg; break;
      case kQuiet: o.log_to_stderr = false; break;
      case kNoMsgLog: o.log_messages = false; break;
      case kKeepalive: ok = parse_number(optarg, 86400, v); sc.keepalive_seconds = int(v); break;
      case kTls:
        ok = arg == "1.2" || arg == "1.0";
        sc.tls = arg == "1.0" ? TlsMode::tls10 : TlsMode::tls12;
        break;
      case kCiphers: sc.tls12_ciphers = arg; break;
      case kSuite:
        ok = arg == "2f" || arg == "35";
        sc.tls10_suite = arg == "35" ? 0x0035 : 0x002f;
        break;
      case kHsFault: {
        auto f = handshake_fault_from_name(arg);
        ok = f.has_value();
        if (ok) sc.handshake_fault = *f;
        break;
      }
      case kPack: sc.pack_handshake = true; break;
      // The host name is accepted only when it is exactly 8 characters long.
      case kUpHost: ok = arg.size() == 8; sc.upgrade_host = arg; break;
      case kUpFault: sc.upgrade_fault = true; break;
      case kNoHello: sc.answer_hello = false; break;
      case kBusy: {
        // "5:3" gives busy_seconds 5 and busy_count 3. Without ':', s is the whole text and count
        // stays 1. Seconds are capped at 255 and the count at 1000.
        std::string s = arg.substr(0, arg.find(':'));
        unsigned long count = 1;
        ok = parse_number(s.c_str(), 255, v) &&
             (arg.find(':') == std::string::npos ||
              parse_number(arg.substr(arg.find(':') + 1).c_str(), 1000, count));
        sc.busy_seconds = uint8_t(v);
        sc.busy_count = int(count);
        break;
      }
      case kFirst: ok = parse_number(optarg, 255, v); sc.first_reply_code = uint8_t(v); break;
      case kFirstSize: ok = parse_number(optarg, kMaxPayload, v); sc.first_reply_size = v; break;
      case kReplyFlags: ok = parse_number(optarg, 255, v); sc.reply_flags = uint8_t(v); break;
      case kOption: ok = parse_number(optarg, 255, v); sc.option_byte = uint8_t(v); break;
      case kLevel: ok = parse_number(optarg, 255, v); sc.protocol_level = uint8_t(v); break;
      case kTrailer: ok = parse_hex(arg, sc.trailer); break;
      // Capped at 15 so the code fits the low four bits, leaving bit 4 to --long-bar.
      case kLoginCode: ok = parse_number(optarg, 15, v); sc.login_code = uint8_t(v); break;
      case kLongBar: sc.long_bar = true; break;
      case kLoginFlags: ok = parse_number(optarg, 255, v); sc.login_flags = uint8_t(v); break;
      case kAppliance: ok = parse_number(optarg, 0xffffffffUL, v); sc.appliance_id = uint32_t(v); break;
      case kDomain: sc.domain = arg; break;
      // The key must decode to exactly 32 bytes, that is, 64 hex characters.
      case kLoginKey: ok = parse_hex(arg, sc.login_key) && sc.login_key.size() == 32; break;
      case kStoredKey: ok = parse_hex(arg, sc.stored_key) && sc.stored_key.size() == 16; break;
      case kChanAnswer: ok = parse_number(optarg, 255, v); sc.channel_answer = uint8_t(v); break;
      // Names are only collected here; the gateways open after the server starts. A name must be 1
      // to 127 characters, so its length fits one byte with the top bit clear.
      case kGateway: ok = !arg.empty() && arg.size() < 128; gateways.push_back(arg); break;
      case kRelay: ok = add_relay(arg, sc.site); break;
      // 0 is rejected because ModuleChannels treats a ws_target of 0 as no target.
      case kWsTarget: ok = parse_number(optarg, 65535, v) && v; sc.ws_target = uint16_t(v); break;
      case kUnknownDevice: ok = parse_number(optarg, 255, v); sc.site.unknown_device_status = uint8_t(v); break;
      case kModAnswer: ok = parse_number(optarg, 255, v); sc.module_answer = uint8_t(v); break;
      case kNoBlocks: sc.command_blocks = false; break;
      case kFirstRead: ok = parse_number(optarg, 3600000, v); sc.first_read_ms = int(v); break;
      case kExName: sc.expect.module_name = arg; break;
      case kExAgent: sc.expect.agent_name = arg; break;
      case kExDesc: sc.expect.description = arg; break;
      case kExSerial2: sc.expect.serial2 = arg; break;
      case kExIds: {
        unsigned long sub = 0;
        size_t colon = arg.find(':');
        // "0x" is prepended to both halves, so both are read as hex. For example, "1f:2" gives
        // service 0x1f and sub 0x2.
        ok = colon != std::string::npos && parse_number(("0x" + arg.substr(0, colon)).c_str(), 0xffff, v) &&
             parse_number(("0x" + arg.substr(colon + 1)).c_str(), 0xffff, sub);
        sc.expect.service_id = uint16_t(v);
        sc.expect.sub_id = uint16_t(sub);
        break;
      }
      case kExPeriod: ok = parse_number(optarg, 0xffff, v); sc.expect.heartbeat_period = uint16_t(v); break;
      case kAfter: {
        std::stringstream ss(arg);
        // Steps are stored in order. The first unknown step exits with status 2, naming the step.
        for (std::string step; std::getline(ss, step, ',');) {
          if (!step_known(step)) {
            fprintf(stderr, "keystead-sim: unknown step '%s'\n%s", step.c_str(), kUsage);
            return 2;
          }
          sc.after_login.push_back(step);
        }
        break;
      }
      case kHelp: fputs(kUsage, stdout); return 0;
      default: fputs(kUsage, stderr); return 2;
    }
    if (!ok) {
      const char* name = "?";
      // The failing option's long name is found by matching c against each entry's val.
      for (const option* p = opts; p->name; ++p)
        if (p->val == c) name = p->name;
      fprintf(stderr, "keystead-sim: bad value '%s' for --%s\n%s", arg.c_str(), name, kUsage);
      return 2;
    }
  }
  // Leftover non-option arguments, or a missing --cert or --key, are usage errors.
  if (optind != argc || o.cert_file.empty() || o.key_file.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server or any gateway thread starts, so every thread started later inherits
  // the mask and the signals reach sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Server server(o);
  std::string error;
  if (!server.start(&error)) {
    fprintf(stderr, "keystead-sim: %s\n", error.c_str());
    return 1;
  }
  // Methods whose port(m) is 0 are not printed.
  for (int m = 1; m <= 3; ++m)
    if (server.port(m)) printf("method %d port %u\n", m, server.port(m));
  std::vector<std::unique_ptr<Gateway>> open_gateways;
  for (const std::string& name : gateways) {
    auto g = std::make_unique<Gateway>(server, name);
    // A gateway that could not bind reports port 0. Returning here destroys the gateways opened so
    // far and the server.
    if (!g->port()) {
      fprintf(stderr, "keystead-sim: cannot listen for gateway %s\n", name.c_str());
      return 1;
    }
    printf("gateway %s port %u\n", name.c_str(), g->port());
    open_gateways.push_back(std::move(g));
  }
  // stdout may be fully buffered when it is a pipe, so the port lines are flushed before the
  // program blocks in sigwait.
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // Destroying the gateways joins their accept threads, so none calls into the server while it
  // stops.
  open_gateways.clear();
  server.stop();
  return 0;
}
