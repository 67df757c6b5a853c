// The service wire's own names: the relay has a reader and writer of its
// own in the same program.
//
// Bounded reader and writer of little-endian wire fields. The reader knows
// the end of its input and every read checks it; after a failed read the
// reader stays failed, so a caller checks ok() once after a group of reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class rpc_wire_reader {
  public:
    rpc_wire_reader(const uint8_t* data, size_t size) : p_(data), end_(size) {}
    bool ok() const { return ok_; }
    size_t left() const { return end_ - pos_; }
    bool at_end() const { return ok_ && pos_ == end_; }

    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // n bytes in place, or null (and failed) when fewer are left.
    const uint8_t* bytes(size_t n) {
        if (!ok_ || n > left()) return fail();
        const uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }

  private:
    uint64_t take(int n) {
        const uint8_t* b = bytes(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int i = n - 1; b && i >= 0; i--) v = v << 8 | b[i];
        return v;
    }
    const uint8_t* fail() {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* p_;
    size_t end_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class rpc_wire_writer {
  public:
    explicit rpc_wire_writer(size_t limit) : limit_(limit) {}
    bool ok() const { return ok_; }
    const std::vector<uint8_t>& data() const { return out_; }
    std::vector<uint8_t> take() { return std::move(out_); }
    size_t size() const { return out_.size(); }

    void u8(uint8_t v) { put(v, 1); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
    void bytes(const void* data, size_t n) {
        if (!room(n)) return;
        const auto* b = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), b, b + n);
    }
    // Overwrites a 32-bit field written earlier (a length known only later).
    void patch_u32(size_t at, uint32_t v) {
        if (!ok_ || at + 4 > out_.size()) return void(ok_ = false);
        for (int i = 0; i < 4; i++) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

  private:
    bool room(size_t n) {
        if (!ok_ || n > limit_ - out_.size()) ok_ = false;
        return ok_;
    }
    void put(uint64_t v, int n) {
        if (!room(static_cast<size_t>(n))) return;
        for (int i = 0; i < n; i++) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    size_t limit_;
    std::vector<uint8_t> out_;
    bool ok_ = true;
};
