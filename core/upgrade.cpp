// The firmware upgrade receiver: a state machine over the package's parts
// (header, file header, file data, skipped bytes), one completion handler per
// part, fed by a loop that takes only what the current part still wants.
#include "core/upgrade.h"

#include "core/device.h"
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t HEADER_SIZE = 248;
constexpr size_t FILE_HEADER_SIZE = 120;
constexpr size_t DIGEST_SIZE = 16;
constexpr uint32_t TRAILER_MARK = 0xFEFFFEFF;
constexpr uint32_t MAX_FILE_SIZE = 0x1000000;
constexpr char MAGIC[] = "SETCffs";
constexpr char MODEL[] = "7310";

// Fields of the header and of a file header: [begin, end) byte ranges.
struct field {
    size_t begin, end;
};
constexpr field HDR_MAGIC = {0, 7};
constexpr field HDR_MODEL_TEXT = {72, 80};
constexpr field HDR_MODEL_NUMBER = {73, 78};  // "7310" and its terminator
constexpr field HDR_BUILD_TEXT = {80, 232};
constexpr field HDR_DIGEST = {232, 248};
constexpr field FH_MARK = {0, 4};
constexpr field FH_NAME = {0, 64};
constexpr field FH_SIZE_TEXT = {64, 104};
constexpr field FH_DIGEST = {104, 120};

enum rx_phase : int { PHASE_HEADER = 0, PHASE_FILE_HEADER = 1, PHASE_FILE_DATA = 2, PHASE_SKIP = 3 };
enum rx_result : int { RX_FAILED = -1, RX_RUNNING = 0, RX_COMPLETE = 1 };

// A received record that knows its end: every field read is checked against
// it, and a text must end inside its own field.
struct record_view {
    const uint8_t* data;
    size_t size;

    const uint8_t* at(field f) const { return f.end <= size ? data + f.begin : nullptr; }
    // The field's text, or null when it runs to the field's end unterminated.
    const char* text(field f) const {
        const uint8_t* p = at(f);
        if (!p || !memchr(p, 0, f.end - f.begin)) return nullptr;
        return reinterpret_cast<const char*>(p);
    }
    uint32_t u32le(field f) const {
        const uint8_t* p = at(f);
        return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
    }
    bool equals(field f, const void* bytes) const {
        const uint8_t* p = at(f);
        return p && memcmp(p, bytes, f.end - f.begin) == 0;
    }
};

std::atomic<const upgrade_digest_ops*> g_digest{nullptr};
std::atomic<int> g_upgrade_done{0};

}  // namespace

struct upgrade_rx {
    uint8_t header[HEADER_SIZE];
    uint8_t file_header[FILE_HEADER_SIZE];
    upgrade_md5 file_digest;
    upgrade_md5 package_digest;
    const upgrade_ops* ops;
    const upgrade_digest_ops* md5;
    void* handle;
    void* file;
    int file_count;
    uint8_t* copy_target;  // null: the part's bytes are dropped
    uint64_t received;
    uint64_t wanted;
    int result;
    int phase;
};

namespace {

void expect(upgrade_rx* rx, int phase, uint8_t* target, uint64_t wanted) {
    rx->phase = phase;
    rx->copy_target = target;
    rx->received = 0;
    rx->wanted = wanted;
}

void expect_file_header(upgrade_rx* rx) {
    expect(rx, PHASE_FILE_HEADER, rx->file_header, FILE_HEADER_SIZE);
}

void fail(upgrade_rx* rx) { rx->result = RX_FAILED; }

bool digest_matches(upgrade_rx* rx, upgrade_md5* c, const uint8_t* expected) {
    uint8_t got[DIGEST_SIZE];
    rx->md5->final(got, c);
    return memcmp(got, expected, DIGEST_SIZE) == 0;
}

// Letters and '_' anywhere; the digits 1-9, '-' and a '.' that is not last
// after the first character.
bool name_valid(const char* name) {
    for (size_t i = 0; name[i]; i++) {
        char c = name[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (i > 0) ok = ok || (c >= '1' && c <= '9') || c == '-' || (c == '.' && name[i + 1]);
        if (!ok) return false;
    }
    return true;
}

// Decimal digits only; the value saturates. False for anything else (an
// empty text, a sign, blanks, trailing junk), with the digits read so far.
bool size_value(const char* text, uint32_t* value) {
    uint64_t v = 0;
    size_t i = 0;
    for (; text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + uint64_t(text[i] - '0');
        if (v > UINT32_MAX) v = UINT32_MAX;
    }
    *value = uint32_t(v);
    return i > 0 && text[i] == 0;
}

void header_done(upgrade_rx* rx) {
    record_view h{rx->header, HEADER_SIZE};
    if (!h.equals(HDR_MAGIC, MAGIC) || !h.equals(HDR_MODEL_NUMBER, MODEL)) {
        log_error("Invalid upgrade file for v%s", MODEL);
        return fail(rx);
    }
    rx->md5->update(&rx->package_digest, rx->header, HEADER_SIZE);
    upgrade_md5 c;
    rx->md5->init(&c);
    rx->md5->update(&c, UPGRADE_MAKER_TEXT, sizeof UPGRADE_MAKER_TEXT);
    rx->md5->update(&c, rx->header, HDR_DIGEST.begin);
    // The build text goes into the version text: it must end inside its field.
    if (!digest_matches(rx, &c, h.at(HDR_DIGEST)) || !h.text(HDR_BUILD_TEXT)) {
        log_error("Invalid upgrade file format");
        return fail(rx);
    }
    expect_file_header(rx);
}

void trailer_done(upgrade_rx* rx) {
    record_view t{rx->file_header, FILE_HEADER_SIZE};
    rx->md5->update(&rx->package_digest, rx->file_header, FH_DIGEST.begin);
    if (!digest_matches(rx, &rx->package_digest, t.at(FH_DIGEST))) {
        log_error("Bad packet checksum");
        return fail(rx);
    }
    rx->result = RX_COMPLETE;
}

void file_header_done(upgrade_rx* rx) {
    rx->file_count++;
    record_view fh{rx->file_header, FILE_HEADER_SIZE};
    if (fh.u32le(FH_MARK) == TRAILER_MARK) return trailer_done(rx);
    rx->md5->update(&rx->package_digest, rx->file_header, FILE_HEADER_SIZE);
    const char* name = fh.text(FH_NAME);
    const char* size_text = fh.text(FH_SIZE_TEXT);
    if (!name || !size_text) {
        log_error("Invalid upgrade file format");
        return fail(rx);
    }
    uint32_t size = 0;
    bool size_ok = size_value(size_text, &size);
    if (!name[0]) {
        if (size_ok && size > 0) return expect(rx, PHASE_SKIP, nullptr, size);
        return expect_file_header(rx);
    }
    if (!name_valid(name)) {
        log_error("U%d: invalid name: %s", rx->file_count, name);
        return fail(rx);
    }
    if (!size_ok || size < 1 || size > MAX_FILE_SIZE) {
        log_error("U%d: invalid size: %u", rx->file_count, size);
        return fail(rx);
    }
    // A refused or failed open ends the package: the host has logged why.
    rx->file = rx->ops->file_open(rx->handle, rx->file_count, name, size);
    if (!rx->file) return fail(rx);
    rx->md5->init(&rx->file_digest);
    expect(rx, PHASE_FILE_DATA, nullptr, size);
}

void file_data_done(upgrade_rx* rx) {
    void* file = rx->file;
    rx->file = nullptr;
    if (rx->ops->file_close(rx->handle, file) != 0) {
        log_error("U%d: Write error", rx->file_count);
        return fail(rx);
    }
    record_view fh{rx->file_header, FILE_HEADER_SIZE};
    rx->md5->update(&rx->file_digest, rx->file_header, FH_DIGEST.begin);
    if (!digest_matches(rx, &rx->file_digest, fh.at(FH_DIGEST))) {
        log_error("Upgrade #%d: Bad checksum", rx->file_count);
        return fail(rx);
    }
    log_info("Upgrade #%d: %s (%s bytes)", rx->file_count, fh.text(FH_NAME), fh.text(FH_SIZE_TEXT));
    expect_file_header(rx);
}

void skip_done(upgrade_rx* rx) { expect_file_header(rx); }

// What completes each phase, by phase number.
void (*const k_phase_done[])(upgrade_rx*) = {header_done, file_header_done, file_data_done, skip_done};

// The bytes of the current part: a file's data goes to the host, everything
// else is copied into its buffer (or dropped).
bool take(upgrade_rx* rx, const uint8_t* data, size_t n) {
    if (rx->phase == PHASE_FILE_DATA) {
        rx->md5->update(&rx->file_digest, data, n);
        if (rx->ops->file_write(rx->handle, rx->file, data, n) != 0) {
            log_error("Upgrade #%d: Write error", rx->file_count);
            return false;
        }
    } else if (rx->copy_target) {
        memcpy(rx->copy_target + rx->received, data, n);
    }
    return true;
}

// "%s_%s" of the model and build texts, a leading 'v' made 'V'.
void version_text(const upgrade_rx* rx, char* out, size_t size) {
    record_view h{rx->header, HEADER_SIZE};
    snprintf(out, size, "%s_%s", h.text(HDR_MODEL_TEXT), h.text(HDR_BUILD_TEXT));
    if (out[0] == 'v') out[0] = 'V';
}

}  // namespace

void upgrade_set_digest(const upgrade_digest_ops* ops) { g_digest.store(ops); }
void upgrade_done_clear() { g_upgrade_done.store(0); }

upgrade_rx* upgrade_rx_open() {
    if (g_upgrade_done.load()) return nullptr;
    device_record* rec = core_record();
    if (!rec) return nullptr;
    if (rec->upgrade.upgrade_inhibit) {
        log_error("Firmware upgrade inhibited: %s", rec->upgrade.upgrade_inhibit);
        return nullptr;
    }
    const upgrade_digest_ops* md5 = g_digest.load();
    if (!md5 || !rec->upgrade.begin) {
        log_error("Firmware upgrade inhibited: %s", "no package checks in this build");
        return nullptr;
    }
    upgrade_rx* rx = new (std::nothrow) upgrade_rx{};
    if (!rx) return nullptr;
    rx->ops = &rec->upgrade;
    rx->md5 = md5;
    rx->handle = rx->ops->begin();
    if (!rx->handle) {
        delete rx;
        return nullptr;
    }
    md5->init(&rx->package_digest);
    md5->update(&rx->package_digest, UPGRADE_MAKER_TEXT, sizeof UPGRADE_MAKER_TEXT);
    expect(rx, PHASE_HEADER, rx->header, HEADER_SIZE);
    return rx;
}

int upgrade_rx_write(upgrade_rx* rx, const void* data, size_t length) {
    if (!rx || rx->result == RX_FAILED) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0 && rx->result == RX_RUNNING) {
        uint64_t left = rx->wanted - rx->received;
        size_t n = left < length ? size_t(left) : length;
        if (!take(rx, p, n)) {
            fail(rx);
            break;
        }
        p += n;
        length -= n;
        rx->received += n;
        if (rx->received == rx->wanted) k_phase_done[rx->phase](rx);
    }
    return rx->result != RX_FAILED;
}

int upgrade_rx_close(upgrade_rx* rx) {
    if (!rx) return 0;
    if (rx->file) {
        if (rx->ops->file_close(rx->handle, rx->file) != 0 && rx->result == RX_COMPLETE) fail(rx);
        rx->file = nullptr;
    }
    if (rx->result == RX_RUNNING) {
        log_error("Incomplete upgrade file");
        fail(rx);
    }
    int committed = 0;
    if (rx->result == RX_FAILED) {
        log_error("Firmware upgrade cancelled.");
        rx->ops->abort(rx->handle, rx->file_count);
    } else {
        char version[256];
        version_text(rx, version, sizeof version);
        int r = rx->ops->commit(rx->handle, version);
        if (r < 0) {
            log_error("Firmware upgrade failed.");
        } else {
            g_upgrade_done.store(1);
            committed = 1;
            if (r > 0) core_entry(nullptr)->reboot(r);
        }
    }
    delete rx;
    return committed;
}
