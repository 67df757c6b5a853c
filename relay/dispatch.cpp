// Frames from the site, by type. Every frame refreshes the time of the last
// frame; types without a row are dropped without a word.
#include "relay/dispatch.h"

#include <cstring>
#include <string>

#include "core/helpers.h"
#include "core/log.h"
#include "relay/datapath.h"
#include "relay/ping.h"
#include "relay/probe.h"
#include "relay/tunnel.h"

namespace {

using handler = void (*)(zez_state* z, const zez_frame& f, const uint8_t* payload, zez_channel* ch);

// A null pointer gives an empty string; otherwise exactly n bytes are copied as they stand, zero
// bytes included, with no terminator needed.
std::string text_of(const uint8_t* p, size_t n) { return p ? std::string(reinterpret_cast<const char*>(p), n) : ""; }

// One text field from the reader; when r.text hands back a null pointer the field reads as empty,
// and callers check r.ok afterwards to tell a short payload from an empty field.
std::string read_text(wire_reader& r) {
    size_t n;
    const uint8_t* p = r.text(&n);
    return text_of(p, n);
}

// zez_dispatch has already looked up ch for this type, so it is never null here; the whole payload
// of f.length bytes goes to the channel.
void on_data(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel* ch) {
    channel_from_site(z, ch, p, f.length);
}

// The reply's status travels in the op byte; the payload is not read.
void on_open_reply(zez_state* z, const zez_frame& f, const uint8_t*, zez_channel* ch) {
    channel_open_reply(z, ch, f.op);
}

// Closes with the same false flag that zez_driver_end uses when it closes every remaining channel.
void on_close(zez_state* z, const zez_frame&, const uint8_t*, zez_channel* ch) { channel_close(z, ch, false); }

void on_udp_reply(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) { udp_from_site(z, f, p); }

void on_server_udp(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) { server_udp_from_site(z, f, p); }

void on_server_open(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) {
    server_relay_open(z, p, f.length);
}

void on_ping(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) { ping_reply(z, p, f.length); }

// The payload starts with two little-endian 16-bit words, a kind and a port; the frame is dropped
// when it is shorter than four bytes, the kind is not 2, or the channel is not a stream.
void ftp_port(zez_channel* ch, const zez_frame& f, const uint8_t* p) {
    wire_reader r(p, f.length);
    uint16_t kind = r.le16(), port = r.le16();
    if (!r.ok || kind != 2 || ch->ios.type != IOS_STREAM) return;
    // The port is recorded on the linked relay when ftp_link is set, otherwise on the channel's
    // own relay.
    relay_record* rel = ch->relay->ftp_link ? ch->relay->ftp_link : ch->relay;
    auto& ports = rel->ftp_ports;
    // The list is capped at RELAY_FTP_PORTS by dropping the oldest entry first: with a cap of 4
    // and ports [a,b,c,d], a new e gives [b,c,d,e]. A port sent twice is stored twice.
    if (ports.size() >= RELAY_FTP_PORTS) ports.erase(ports.begin());
    ports.push_back(port);
    // Verbosity is taken from the channel's own relay, while the logged id is that of the relay
    // that got the port.
    if (ch->relay->verbose())
        log_info("FTP.%lu listen port %d (%d)", (unsigned long)rel->relay_id, port, int(ports.size()));
}

// Every relay whose key matches is changed, in the TCP device list and then the UDP one, so one op
// may touch several relays.
void relay_switch(zez_state* z, uint16_t key, uint8_t op) {
    for (int l : {RELAY_LIST_DEVICE_TCP, RELAY_LIST_DEVICE_UDP}) {
        for (auto& rel : z->relays.lists[l]) {
            if (rel->key != key) continue;
            // Up sets ACTIVE and clears BUSY only for a relay that is inactive and not refused;
            // the continue keeps it out of the down path below.
            if (op == ZEZ_CTL_RELAY_UP) {
                if (!rel->active() && !(rel->state & RELAY_REFUSED))
                    rel->state = (rel->state | RELAY_ACTIVE) & ~RELAY_BUSY;
                continue;
            }
            // Down, busy and gone act only on active relays: ACTIVE is cleared, and BUSY is set
            // for busy but cleared for down and gone.
            if (!rel->active()) continue;
            rel->state &= ~RELAY_ACTIVE;
            if (op == ZEZ_CTL_RELAY_BUSY) rel->state |= RELAY_BUSY;
            else rel->state &= ~RELAY_BUSY;
            // A TCP-list relay also forgets its FTP ports and has its channels closed; a UDP-list
            // relay only changes state.
            if (l == RELAY_LIST_DEVICE_TCP) {
                rel->ftp_ports.clear();
                relay_close_channels(z, rel.get());
            }
        }
    }
}

// The frame's channel field means a channel id for pause, resume and FTP port, but a relay key for
// the relay ops; unknown ops are ignored.
void on_control(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) {
    switch (f.op) {
    case ZEZ_CTL_PAUSE:
    case ZEZ_CTL_RESUME:
    case ZEZ_CTL_FTP_PORT: {
        // The control row has no channel lookup in the table, so these three ops look the channel
        // up here and drop orphans with the same log line as zez_dispatch.
        zez_channel* ch = channel_lookup(z, f.channel);
        if (!ch) {
            log_debug("Ignore orphan packet. %d ch %x", f.type, f.channel);
            return;
        }
        if (f.op == ZEZ_CTL_FTP_PORT) ftp_port(ch, f, p);
        else channel_pause(ch, f.op == ZEZ_CTL_PAUSE);
        return;
    }
    // Only the site's class bit changes in the blocked set, leaving any other classes as they are;
    // a repeated block or unblock changes nothing.
    case ZEZ_CTL_BLOCK_ALL: ios_set_blocked_classes(ios_blocked_classes() | ZEZ_SITE_BLOCK_CLASS); return;
    case ZEZ_CTL_UNBLOCK_ALL: ios_set_blocked_classes(ios_blocked_classes() & ~ZEZ_SITE_BLOCK_CLASS); return;
    case ZEZ_CTL_RELAY_DOWN:
    case ZEZ_CTL_RELAY_BUSY:
    case ZEZ_CTL_RELAY_GONE:
    case ZEZ_CTL_RELAY_UP: relay_switch(z, f.channel, f.op); return;
    default: return;
    }
}

// A non-zero op is a refusal: its code is reported and the driver ends on its next pass, without
// using the rest of the frame.
void relay_list_frame(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) {
    if (f.op != 0) {
        zez_report(z, zez_report_code(f.op));
        z->terminate_reason = ZEZ_END_RELAY_LIST;
        return;
    }
    // The site's connection number replaces the one held so far, which setup had filled with the
    // driver's serial.
    z->relays.connection = f.channel;
    // A frame with payload adds records, and each page the parse gathered goes to the device_page
    // hook once, then the pages are cleared so the next frame does not repeat them; an empty frame
    // marks the end of the list.
    if (f.length) {
        relay_list_records(&z->relays, p, f.length);
        for (const auto& [port, lan] : z->relays.pages)
            if (z->hooks.device_page) z->hooks.device_page(z, port, lan);
        z->relays.pages.clear();
    } else if (z->hooks.list_complete) {
        z->hooks.list_complete(z);
    }
}

// With no payload the text depends on op alone; with a payload and op other than 1 the payload is
// the text; with op 1 it holds two text fields, user then host, and an empty user gives the
// generic text.
std::string disconnect_text(const zez_frame& f, const uint8_t* p) {
    if (!f.length) return f.op == 1 ? "Disconnected by Administrator" : "Wardbox disconnected";
    if (f.op != 1) return text_of(p, f.length);
    wire_reader r(p, f.length);
    std::string user = read_text(r);
    std::string host = read_text(r);
    if (user.empty()) return "Forced disconnect";
    return "Connection taken over by user " + user + " on " + host;
}

// The terminate reason is set first, so the loop's next pass ends whatever follows here.
void on_disconnect(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) {
    z->terminate_reason = ZEZ_END_DISCONNECT;
    log_info("SAGDISC: len %d status %d", f.length, f.op);
    // The op is written in decimal with a line end, e.g. op 1 gives the two bytes "1\n".
    std::string code = std::to_string(f.op) + "\n";
    if (!relay_status_write(z, "sagdisc.code", code.data(), code.size()))
        log_error("Cannot open %s for writing: err=%d", (z->status_dir + "/sagdisc.code").c_str(), errno);
    std::string text = disconnect_text(f, p);
    log_info("%s", text.c_str());
    // The hook gets a text only when the site sent one or op is 1; an empty frame with any other
    // op is just logged.
    if ((f.length || f.op == 1) && z->hooks.session_event) z->hooks.session_event(z, 6, text.c_str());
}

void on_site_notice(zez_state* z, const zez_frame& f, const uint8_t*, zez_channel*) {
    // Only op 3 has an effect; it reports code 9 and ends the driver.
    if (f.op != 3) return;
    zez_report(z, 9);
    z->terminate_reason = ZEZ_END_SITE_NOTICE;
}

// The site's texts reach the log with their control bytes as '?', so no
// line end or terminal sequence of theirs lands in it.
std::string log_text(std::string t) {
    // Bytes from 0x80 up are left alone, so multibyte text survives; e.g. "a\tb" is logged as
    // "a?b".
    for (char& ch : t)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return t;
}

// The caller guarantees index is below ZEZ_OTHER_CLIENTS; an unused slot is left untouched,
// otherwise the slot is reset and every relay loses that owner and that bit, e.g. index 2 clears
// mask bit 4.
void client_detach(zez_state* z, int index) {
    other_client& c = z->clients[index];
    if (!c.used) return;
    log_info("Another Fernlock detached: %s @ %s", log_text(c.user).c_str(), log_text(c.host).c_str());
    c = other_client{};
    for (relay_record* rel : relay_all(&z->relays)) {
        if (rel->owner == index) rel->owner = RELAY_NO_OWNER;
        rel->client_mask &= ~(1u << index);
    }
}

// The payload is an index byte and an op byte (0 attach, 1 detach); an attach adds host text, user
// text, a little-endian count and that many little-endian relay keys. Everything is parsed before
// any state changes, so a short frame changes nothing.
void on_clients(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) {
    wire_reader r(p, f.length);
    uint8_t index = r.u8(), op = r.u8();
    if (!r.ok || index >= ZEZ_OTHER_CLIENTS || op >= 2) return;
    other_client next;
    std::vector<uint16_t> keys;
    if (op == 0) {
        next.host = read_text(r);
        next.user = read_text(r);
        // The loop stops as soon as the reader runs short, and the check after it drops the whole
        // frame.
        for (size_t n = r.le16(); r.ok && n > 0; n--) keys.push_back(r.le16());
        if (!r.ok) return;
        next.used = true;
    }
    // Attach and detach both clear the slot first, so an attach on a used slot replaces its client
    // and the old client's relay ownership.
    client_detach(z, index);
    z->clients_changed++;
    if (op != 0) return;
    log_info("Another Fernlock attached: %s @ %s", log_text(next.user).c_str(), log_text(next.host).c_str());
    z->clients[index] = std::move(next);
    // Each relay whose key is listed gets the new client as owner and its bit in the mask; keys
    // that match no relay are ignored.
    for (relay_record* rel : relay_all(&z->relays))
        for (uint16_t k : keys)
            if (rel->key == k) {
                rel->owner = index;
                rel->client_mask |= 1u << index;
            }
}

void on_probe(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) { probe_frame(z, f.op, p, f.length); }

void on_tunnel(zez_state* z, const zez_frame& f, const uint8_t* p, zez_channel*) { tunnel_frame(z, f, p); }

struct frame_row {
    uint8_t type;
    // When set, zez_dispatch looks the channel up and drops the frame if it is missing; otherwise
    // the handler gets a null channel.
    bool channel;  // addresses a TCP channel, which must exist
    handler fn;
};

// Scanned in order and the first row of the type wins; both tunnel types go to on_tunnel, which
// tells them apart by f.type.
const frame_row frame_table[] = {
    {ZEZ_T_DATA, true, on_data},
    {ZEZ_T_CONTROL, false, on_control},
    {ZEZ_T_OPEN, true, on_open_reply},
    {ZEZ_T_CLOSE, true, on_close},
    {ZEZ_T_UDP, false, on_server_udp},
    {ZEZ_T_UDP_REPLY, false, on_udp_reply},
    {ZEZ_T_RELAY_LIST, false, relay_list_frame},
    {ZEZ_T_DISCONNECT, false, on_disconnect},
    {ZEZ_T_SITE_NOTICE, false, on_site_notice},
    {ZEZ_T_CLIENTS, false, on_clients},
    {ZEZ_T_PING, false, on_ping},
    {ZEZ_T_PROBE, false, on_probe},
    {ZEZ_T_TUNNEL, false, on_tunnel},
    {ZEZ_T_TUNNEL_READY, false, on_tunnel},
    {ZEZ_T_SERVER_OPEN, false, on_server_open},
};

}  // namespace

int zez_report_code(int status) { return ks_activation_code(status); }

// One report per activation: whoever reports first settles it, so the
// driver's end does not report again.
void zez_report(zez_state* z, int code, const char* text1, const char* text2) {
    // Cleared even when no report hook is set, so zez_driver_end's reset report is skipped either
    // way.
    z->report_owed = false;
    if (z->hooks.report) z->hooks.report(z, code, text1, text2);
}

void zez_dispatch(zez_state* z, const zez_frame& f, const uint8_t* payload) {
    // Set before the table lookup, so unknown types and orphan frames also keep the tick's silence
    // check from ending the driver.
    z->last_frame = z->seconds;
    // A copy is dispatched with its type reduced by kind(), leaving the caller's frame as it was.
    zez_frame g = f;
    g.type = f.kind();
    for (const auto& row : frame_table) {
        if (row.type != g.type) continue;
        zez_channel* ch = nullptr;
        if (row.channel && !(ch = channel_lookup(z, g.channel))) {
            log_debug("Ignore orphan packet. %d ch %x", g.type, g.channel);
            return;
        }
        row.fn(z, g, payload, ch);
        return;
    }
}

void zez_dispatch_parts(zez_state* z, const uint8_t* hdr, const uint8_t* payload) {
    // The header is laid out as type, op, ext, one unused byte, then the channel and the length as
    // little-endian 16-bit words.
    wire_reader r(hdr, ZEZ_HDR);
    zez_frame f;
    f.type = r.u8();
    f.op = r.u8();
    f.ext = r.u8();
    r.skip(1);
    f.channel = r.le16();
    f.length = r.le16();
    zez_dispatch(z, f, payload);
}

bool zez_dispatch_message(zez_state* z, const uint8_t* msg, size_t len) {
    zez_frame f;
    const uint8_t* payload;
    // An undecodable message returns false before dispatch, so it does not refresh the silence
    // timer.
    if (!zez_frame_decode(msg, len, &f, &payload)) return false;
    zez_dispatch(z, f, payload);
    return true;
}
