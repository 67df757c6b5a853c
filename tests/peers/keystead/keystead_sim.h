// Keystead test server: the peer the server link talks to in tests.
//
// It listens for the three direct methods (1: TLS on the configured port,
// 2: TLS on 443, 3: the HTTP upgrade preamble on 80, then TLS), answers the
// handshake either with TLS 1.2 through libssl or with the link's own TLS 1.0
// mode followed by PXP records (written here on libcrypto primitives), checks
// hello, hello reply and login byte by byte, and then lets a test (or the
// keystead-sim program) send notices, keepalives, command blocks and faults.
//
// It is deliberately independent of the product: nothing here links the
// product's libraries, so both sides can only agree through the wire.
//
// Not implemented: the web-proxy rows (CONNECT), DNS over HTTP, flow control
// on module channels, and TLS 1.2 renegotiation.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace keystead {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// One link message: the 8-byte header and its payload.
struct Message {
  uint8_t opcode = 0;
  uint8_t status = 0;
  uint8_t flags = 0;
  uint8_t module = 0;
  uint16_t channel = 0;
  Bytes payload;
  // Header length field as received, or to send in place of the payload size
  // (faults only).
  std::optional<uint16_t> length;

  Bytes encode() const;
  // Exactly one message: 8 header bytes and as many payload bytes as its
  // length field says.
  static std::optional<Message> decode(const uint8_t* data, size_t size);
  std::string describe() const;
};

// Largest payload the simulator sends in one record: the client's reader takes
// record bodies of at most 4167 bytes.
constexpr size_t kMaxPayload = 4064;
constexpr size_t kMaxClientBody = 4167;

enum class TlsMode { tls12, tls10 };

// Handshakes the client must refuse; they are sent by the hand-written
// handshake whatever the TLS mode.
enum class HandshakeFault {
  none,
  fail_certificate,     // certificate list holding "FAIL" padded to 8 bytes
  version_0302,         // ServerHello version 03 02
  session_id_16,        // ServerHello with a 16-byte session id
  certificate_request,  // CertificateRequest after the Certificate
  fatal_alert,          // alert (2, 40) in place of the ServerHello
};

enum class BadRecord {
  major_version,    // record header byte 1 = 2
  minor_version,    // record header byte 2 = 2
  oversize,         // body length 4168
  pxp_body_20,      // PXP body of 20 bytes (not a multiple of 16)
  pxp_checksum,     // PXP checksum with one bit flipped
  pxp_length_over,  // PXP header length larger than the body holds
  tls_mac,          // TLS record whose last cipher byte is flipped
  tls_short,        // TLS application record carrying only 5 bytes
};

// What the client must send; empty texts and unset values are not checked.
struct Expect {
  uint16_t service_id = 0x9001;
  uint16_t sub_id = 0xf1;
  std::string module_name;
  std::string agent_name;
  std::string description;
  std::optional<std::string> serial2;
  std::optional<uint16_t> heartbeat_period;
  std::optional<uint8_t> channel_count;
  bool agent_connection = true;  // hello flag 0x08: the server-link thread's connection
};

// The site behind the server, for the relay side: the answer to an
// activation request (opcode 22 sub-type 7), the relay driver's session
// (opcode 22 sub-type 1 or 2) and, once that is open, relay frames both ways.
// Relayed TCP and UDP go to real programs on 127.0.0.1 ("devices"); pings are
// answered here.
struct RelaySite {
  struct Endpoint {
    uint32_t given_addr = 0;  // network order, as the frames carry it
    uint16_t port = 0;        // 0: every port
    uint16_t local_port = 0;  // 0: the same port
    bool udp = false;
    uint8_t sub = 0;  // 1: a CODESYS device (frames carry a kind byte to and from the client)
  };
  uint32_t device_id = 0x4711;
  std::string device_name = "plc-7";
  std::string short_text = "st";
  std::string token;                // empty: none sent
  uint8_t activation_status = 0;    // non-zero: the activation is refused with it
  bool foreign_id = false;          // answer with another device's id
  // Non-zero: an activation of a device other than device_id is refused
  // with this status; 0: answered like device_id's, and noted as a problem.
  uint8_t unknown_device_status = 0;
  uint8_t session_status = 0;       // non-zero: the relay session is refused
  // Non-zero: in place of the relay list, this frame (type and op) ends the
  // activation, e.g. a list error (8, 5) or the site's notice (13, 3).
  uint8_t list_refusal_type = 0, list_refusal_op = 0;
  uint8_t version = 4;              // 'V' record
  std::vector<Bytes> records;       // relay-list records sent after 'V'
  std::vector<Endpoint> endpoints;  // where relayed traffic goes
  uint8_t ping_ttl = 61;
  // The site's router (network order; 0: none) answers pings as routers do:
  // one whose TTL runs out there (1 or less) with time exceeded, one to an
  // address in absent_hosts with host unreachable; each error quotes the
  // request's IPv4 header and its first 8 bytes (RFC 792). A request the
  // client sends as a broadcast (op 1) reaches the router as a host of the
  // subnet: it answers from its own address.
  uint32_t router = 0;
  std::vector<uint32_t> absent_hosts;
  int liveness_seconds = 30;  // a probe from the site this often (0: never)
  int probe_delay_ms = 0;     // latency probes are answered this much later
  int tunnel_format = -1;     // data-tunnel record format offered (0 or 2); -1: tunnels refused
  // Opens answered together once this many have come (0: each at once): a
  // site slow to open keeps every connection of a burst half-open meanwhile.
  size_t hold_opens = 0;
  // A hostile site: pause frames are ignored, the device's bytes keep coming.
  bool ignore_pause = false;
};

// A 'D' or 'S' relay-list record as the site sends it (addresses in
// network order).
struct RelayRecordSpec {
  char tag = 'D';
  uint16_t key = 1;
  uint32_t id = 0x1001;
  bool udp = false;
  uint16_t limit = 16;
  uint16_t flags = 0;
  bool active = true;
  uint8_t owner_or_prefix = 0;
  uint8_t sub = 0;
  uint32_t given = 0;
  uint32_t lan = 0;
  uint8_t prefix = 32;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  std::string name1 = "dev", name2 = "Device";
  // A COM-port item: the six setting bytes and, when given, the time-out in
  // 10 ms; empty: none.
  Bytes com_item;
};
Bytes relay_list_record(const RelayRecordSpec& s);

struct Scenario {
  // Transport.
  TlsMode tls = TlsMode::tls12;
  std::string tls12_ciphers = "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256";
  uint16_t tls10_suite = 0x002f;  // 0x002f or 0x0035
  HandshakeFault handshake_fault = HandshakeFault::none;
  bool pack_handshake = false;  // ServerHello..ServerHelloDone in one record
  bool upgrade_fault = false;   // one byte changed in the 85-byte answer
  std::string upgrade_host;     // expected Host of the upgrade; empty: any 8 characters

  // First reply to the hello.
  bool answer_hello = true;  // false: the setup hang
  int busy_count = 0;        // busy answers before the real one
  uint8_t busy_seconds = 1;
  uint8_t first_reply_code = 0;
  size_t first_reply_size = 36;  // payload bytes before any trailer
  uint8_t reply_flags = 0x04;    // UI mode 1
  uint8_t option_byte = 0;
  uint8_t protocol_level = 5;
  Bytes trailer;  // non-empty: sent behind the payload with flag 0x40

  // Login reply.
  uint8_t login_code = 0;
  bool long_bar = false;  // bit 4 of the code byte (duplicate serial)
  uint8_t login_flags = 0;
  uint32_t appliance_id = 0x1234;
  std::string domain = "test.domain";
  Bytes login_key;   // 32 bytes for codes 1 and 8; none: the login is refused
  Bytes stored_key;  // the device's 16-byte key, for code 2

  uint8_t module_answer = 0;  // answer to module announcements
  // On the device agent's connection the server reads from module 0 once
  // the login is accepted, and from each module it accepts, as a server
  // does; a module's heartbeat before its first command block is a problem.
  // false: the test drives every command block itself (nothing is checked).
  bool command_blocks = true;
  int first_read_ms = 0;  // module 0's read comes this long after the login reply
  uint8_t channel_answer = 0;  // non-zero: refuse the client's channel requests with it
  uint16_t ws_target = 0;  // non-zero: client channels named "[WS...]" reach 127.0.0.1 here
  int keepalive_seconds = 0;  // once authorised, a keepalive (answer requested) this often
  // Non-zero: once authorised, the server reads at most this many bytes a
  // second, with a small receive buffer (a server slower than the client).
  size_t read_rate = 0;
  Expect expect;
  RelaySite site;
  // Steps run once the client is authorised (see run_step).
  std::vector<std::string> after_login;
};

// Where a session has got to; only ever moves forward.
enum class Phase { accepted, upgraded, secure, hello, login, authorised };

struct ClientHelloInfo {
  uint16_t version = 0;
  Bytes random;
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;
  Bytes raw;  // the handshake message, header included
};

struct HelloInfo {
  uint16_t service_id = 0;
  uint16_t sub_id = 0;
  std::string name;
  uint8_t flags = 0;
  Bytes session_value;
};

struct LoginInfo {
  uint8_t kind = 0;
  uint32_t time = 0;
  std::string name;
  uint8_t channel_count = 0;
  uint16_t heartbeat_period = 0;
  std::string agent_name;
  std::string description;
};

struct Heartbeat {
  uint8_t level = 0;
  uint32_t sequence = 0;
  uint32_t module_ids = 0;
  uint16_t value = 0;
  std::vector<std::pair<uint8_t, std::string>> items;
  std::string info;
};
std::optional<Heartbeat> parse_heartbeat(const Message& m);

struct Counters {
  uint64_t messages_in = 0, bytes_in = 0;    // payload bytes
  uint64_t messages_out = 0, bytes_out = 0;
};

struct CommandResult {
  bool completed = false;  // header-only opcode 9
  uint8_t error = 0;       // status of an opcode 10 answer
  Bytes output;            // opcode 9 pieces, joined
};

// The pieces of one command block (opcode 8) as the server sends them.
// kind 1 read, 2 write, 3 action; the body is cut into pieces of at most
// piece_size bytes.
std::vector<Message> command_block(uint8_t kind, const std::string& name, const Bytes& data,
                                   uint32_t id, uint8_t flags = 0, size_t piece_size = 4000,
                                   uint8_t module = 0);

class Log;
struct Credentials;
class Engine;
class SiteRelay;
class ModuleChannels;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int id() const { return id_; }
  int method() const { return method_; }
  Phase phase() const;
  bool closed() const;
  bool wait_phase(Phase p, Millis timeout) const;
  bool wait_closed(Millis timeout) const;

  // Messages received once authorised (keepalives, heartbeats, answers...).
  // wait_message takes the first matching one out of the inbox.
  std::optional<Message> wait_message(const std::function<bool(const Message&)>& match,
                                      Millis timeout);
  std::optional<Message> wait_opcode(uint8_t opcode, Millis timeout);
  std::vector<Message> received() const;
  // Opcode 9 output up to its completion, or the opcode 10 error answer.
  std::optional<CommandResult> wait_command_result(Millis timeout);

  ClientHelloInfo client_hello() const;
  HelloInfo hello() const;
  LoginInfo login() const;
  std::string cipher() const;  // negotiated suite, e.g. "AES128-SHA" or "PXP AES-128"
  Counters counters() const;
  // false: once authorised, received messages are only counted, neither kept
  // nor logged (long throughput runs).
  void set_keep_messages(bool keep);
  // Everything the client sent that broke the expected bytes.
  std::vector<std::string> problems() const;
  // How the connection ended, e.g. "end of stream", "handshake ended: client
  // closed during the handshake", "client broke off: TLS: ... alert ...".
  std::string end_reason() const;

  // Sending: one message per record. False when the link is not up or gone.
  bool send(const Message& m);
  // Several messages, one record each, in one write.
  bool send_all(const std::vector<Message>& ms);
  bool send_keepalive(bool answer = true, uint8_t module = 0);
  bool send_period(uint32_t seconds, uint8_t module = 0);
  bool send_notice(uint8_t kind, const Bytes& rest = {}, uint8_t module = 0);
  // Notice 5/3; logo_name empty removes the logo (length byte 255).
  bool send_domain(uint8_t code, const std::string& domain, uint8_t module_flag = 0,
                   const std::string& logo_name = "", uint32_t logo_value = 0,
                   uint8_t module = 0);
  bool send_command(uint8_t kind, const std::string& name, const Bytes& data = {},
                    uint8_t flags = 0, uint8_t module = 0);
  bool send_reconnect();
  // Opcode 7: 32 bytes, or 33 with the mode byte. On PXP the new key protects
  // both directions from the next record on.
  bool send_key(const Bytes& key, std::optional<uint8_t> mode = std::nullopt);

  // Faults.
  void set_silent(bool silent);  // read and log, answer nothing
  void reset();                  // RST
  void close();                  // FIN
  bool send_bad_record(BadRecord kind);
  bool send_fragmented(const Message& m, Millis gap = Millis(5));  // one byte per segment
  bool send_together(const Message& a, const Message& b);          // two records, one segment
  bool send_partly_protected(const Message& m);                     // PXP only

  // The relay side (RelaySite): whether this connection carries an open
  // relay session, and a frame to send on it.
  bool relay_live() const;
  bool wait_relay_live(Millis timeout) const;
  bool send_frame(uint8_t type, uint8_t op, uint16_t channel, const Bytes& payload = {});
  // TCP channels the relay side opened that the client closed before
  // sending a byte on them.
  size_t relay_silent_closes() const;
  // Keep-alives (22/2) the client sent on this, its relay connection, and
  // whether they are answered (they are, unless silenced).
  size_t relay_keepalives() const;
  void set_relay_keepalive_silent(bool silent);
  // What the client sent on a channel of its own (a server relay's).
  Bytes relay_server_data(uint16_t channel) const;

  // Module channels (module_channels.h): a channel to module 0's service
  // carrying the local socket fd (owned from here on); 0 when not sent.
  // Channels the client requests reach real targets on their own.
  uint16_t open_channel(const std::string& service, int fd);

 private:
  friend class Server;
  friend class SiteRelay;
  friend class ModuleChannels;
  Session(int id, int method, int fd, Scenario scenario, std::shared_ptr<Credentials> creds,
          std::shared_ptr<Log> log, bool log_messages);
  void run();
  void run_steps();
  bool upgrade();
  bool handshake();
  void serve();
  bool feed(const uint8_t* data, size_t size);
  void ended(const std::string& why);
  void on_message(Message m);
  void on_hello(const Message& m);
  void on_hello_reply(const Message& m);
  void on_login(const Message& m);
  void check_announcement(const Message& m);
  void check_module_heartbeat(uint8_t module, const Heartbeat& h);
  void after_login_reply();
  void send_own_read(uint8_t module);
  bool take_own_answer(const Message& m);
  void note_sent(const Message& m);
  void problem(const std::string& text);
  void note(const std::string& text) const;
  void set_phase(Phase p);
  int read_some(uint8_t* buf, size_t size, Millis timeout);
  bool read_exact(uint8_t* buf, size_t size, Millis timeout);
  bool write_all(const uint8_t* data, size_t size);
  bool seal_and_send(const Message& m);
  void finish();
  void shutdown_socket();

  const int id_;
  const int method_;
  int fd_;
  Scenario scenario_;
  std::shared_ptr<Credentials> creds_;
  std::shared_ptr<Log> log_;
  const bool log_messages_;

  // Protocol state, touched only by the session thread.
  enum class Step { hello, hello_reply, login, authorised, rejected, hung };
  Step step_ = Step::hello;
  int busy_left_ = 0;
  uint8_t reply_k_ = 0;
  Bytes sv_, sv2_;
  uint32_t last_sequence_ = 0;
  bool seen_heartbeat_ = false;
  std::optional<Heartbeat> last_heartbeat_;  // under mu_
  std::map<uint8_t, std::string> announced_;  // module index -> name (session thread)
  bool agent_connection_ = false;             // hello flag 0x08 (session thread)
  std::set<uint8_t> own_reads_;               // modules whose answer to our read is due (under mu_)
  std::set<uint8_t> blocks_sent_;             // modules sent a command block (under mu_)
  std::atomic<uint32_t> next_command_id_{1};

  mutable std::mutex io_mu_;  // engine and socket writes
  std::unique_ptr<Engine> engine_;
  Bytes pending_;             // bytes read but not yet given to the engine

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Phase phase_ = Phase::accepted;
  bool closed_ = false;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> expect_trouble_{false};
  std::atomic<bool> keep_{true};
  Counters counters_;  // a fault was sent: the client may break off
  void remember(const Message& m);
  std::deque<Message> inbox_;
  std::vector<Message> history_;
  ClientHelloInfo client_hello_;
  HelloInfo hello_;
  LoginInfo login_;
  std::string cipher_;
  std::string end_reason_;
  std::vector<std::string> problems_;

  std::thread thread_;
  std::thread steps_;
  std::unique_ptr<SiteRelay> site_;
  std::unique_ptr<ModuleChannels> channels_;
};

struct ServerOptions {
  std::vector<std::string> addresses = {"127.0.0.1"};
  // 0: an ephemeral port; -1: method not offered.
  int port1 = 0;
  int port2 = 0;
  int port3 = 0;
  std::string cert_file;  // PEM leaf certificate
  std::string key_file;   // PEM private key
  std::string log_file;   // empty: log kept in memory only
  bool log_to_stderr = false;
  bool log_messages = true;  // a log line per message sent or received
  Scenario scenario;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool start(std::string* error);
  void stop();
  // Port actually bound for a method (1..3) on the first address; 0 when off.
  uint16_t port(int method) const;

  // Take effect for connections accepted from now on.
  void set_scenario(const Scenario& s);
  bool set_certificate(const std::string& cert_file, const std::string& key_file,
                       std::string* error);

  // The next accepted connection, in order of arrival.
  std::shared_ptr<Session> wait_session(Millis timeout);
  // The first connection to be authorised (of parallel attempts, the winner).
  std::shared_ptr<Session> wait_authorised(Millis timeout);
  std::vector<std::shared_ptr<Session>> sessions() const;
  std::vector<std::string> log_lines() const;

 private:
  void accept_loop();

  ServerOptions options_;
  std::shared_ptr<Log> log_;
  struct Listener {
    int fd;
    int method;
    uint16_t port;
  };
  std::vector<Listener> listeners_;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Scenario scenario_;
  std::shared_ptr<Credentials> creds_;
  std::vector<std::shared_ptr<Session>> sessions_;
  size_t handed_out_ = 0;
  int next_id_ = 1;
  bool stopping_ = false;
};

// One scripted step against an authorised session, as keystead-sim's
// --after-login takes them: keepalive, period=N, added, deleted, remote-off,
// token-unknown, domain=CODE:NAME, read=NAME, write=NAME:TEXT, action=NAME,
// reconnect, key=HEX[:MODE], notice=MODULE:KIND[:HEX] (a notice of any kind,
// to any module), unknown=OPCODE, badmodule=N, silence, reset,
// close, sleep=MS, wait=OPCODE[:SECONDS], bad=KIND, fragment, pair, partial.
// Returns false with a reason for an unknown step or a failed send.
bool run_step(Session& s, const std::string& step, std::string* error);
bool step_known(const std::string& step);

std::optional<BadRecord> bad_record_from_name(const std::string& name);
std::optional<HandshakeFault> handshake_fault_from_name(const std::string& name);

}  // namespace keystead
