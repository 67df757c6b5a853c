/*
 * Write fills the last block and appends a fresh one whenever it is full, while read copies from
 * the front and frees each block once its read offset meets its write offset; total_ is kept in
 * step with both, so size and over_limit need no walk.
 */
#include "serial/queue.h"

#include <algorithm>
#include <cstring>

int byte_queue::write(const uint8_t* data, int n) {
    if (closed_) return -1;
    int left = n;
    while (left > 0) {
        // 3000 bytes written into an empty queue fill one block with 2048 and start a second with
        // 952.
        if (blocks_.empty() || blocks_.back()->write == QUEUE_BLOCK) blocks_.push_back(std::make_unique<block>());
        block& b = *blocks_.back();
        size_t take = std::min(static_cast<size_t>(left), QUEUE_BLOCK - b.write);
        std::memcpy(b.data + b.write, data, take);
        b.write += take;
        data += take;
        left -= static_cast<int>(take);
    }
    total_ += n;
    return n;
}

int byte_queue::read(uint8_t* out, int n) {
    if (total_ == 0) return closed_ ? -1 : 0;
    int got = 0;
    while (got < n && !blocks_.empty()) {
        block& b = *blocks_.front();
        size_t take = std::min(static_cast<size_t>(n - got), b.write - b.read);
        std::memcpy(out + got, b.data + b.read, take);
        b.read += take;
        got += static_cast<int>(take);
        if (b.read == b.write) blocks_.pop_front();
    }
    total_ -= got;
    return got;
}

void byte_queue::clear() {
    blocks_.clear();
    total_ = 0;
    closed_ = false;
}
