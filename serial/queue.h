// A FIFO of bytes in a chain of 2048-byte blocks. A limit of 0 means none;
// a closed queue refuses writes and reads -1 once empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

constexpr size_t QUEUE_BLOCK = 2048;

class byte_queue {
public:
    explicit byte_queue(int limit = 0) : limit_(limit) {}
    // Appends every byte; the count, or -1 when closed.
    int write(const uint8_t* data, int n);
    // Takes up to n bytes from the head; the count, 0 when empty, -1 when
    // empty and closed.
    int read(uint8_t* out, int n);
    void clear();
    void close() { closed_ = true; }
    int size() const { return total_; }
    bool over_limit() const { return limit_ != 0 && total_ > limit_; }

private:
    struct block {
        uint8_t data[QUEUE_BLOCK];
        size_t read = 0;
        size_t write = 0;
    };
    std::deque<std::unique_ptr<block>> blocks_;
    int total_ = 0;
    int limit_;
    bool closed_ = false;
};
