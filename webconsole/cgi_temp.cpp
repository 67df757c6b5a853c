// Per-thread temporary strings: heap blocks with a hidden link word, plus
// adopted heap pointers; the web server empties both after every request.
#include "webconsole/cgi.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The data member is aligned like malloc's result so pool pointers suit any type; prev and next
// let realloc relink a moved block without a second search.
struct temp_block {
    temp_block* next;
    temp_block* prev;
    alignas(std::max_align_t) unsigned char data[];
};

thread_local temp_block* t_blocks = nullptr;
thread_local std::vector<void*>* t_adopted = nullptr;

temp_block* block_of(void* p) {
    for (temp_block* b = t_blocks; b; b = b->next)
        if (b->data == p) return b;
    return nullptr;
}

}  // namespace

void* cgi_temp_alloc(size_t n) {
    // A zero-byte request still gets one byte, so each call returns a distinct pointer that
    // block_of can find.
    auto* b = static_cast<temp_block*>(malloc(sizeof(temp_block) + (n ? n : 1)));
    if (!b) return nullptr;
    b->prev = nullptr;
    b->next = t_blocks;
    if (t_blocks) t_blocks->prev = b;
    t_blocks = b;
    return b->data;
}

void* cgi_temp_calloc(size_t n) {
    void* p = cgi_temp_alloc(n);
    if (p) memset(p, 0, n);
    return p;
}

void* cgi_temp_realloc(void* p, size_t n) {
    if (!p) return cgi_temp_alloc(n);
    // block_of scans the thread's chain linearly; a pointer that came from anywhere else gets null
    // and is left untouched.
    temp_block* old = block_of(p);
    if (!old) return nullptr;
    temp_block* prev = old->prev;
    temp_block* next = old->next;
    // If realloc fails, the old block is still valid and still linked, so null leaves the pool
    // intact; on success the neighbours are pointed at the moved block.
    auto* b = static_cast<temp_block*>(realloc(old, sizeof(temp_block) + (n ? n : 1)));
    if (!b) return nullptr;
    if (prev) prev->next = b;
    else t_blocks = b;
    if (next) next->prev = b;
    return b->data;
}

char* cgi_temp_strdup(const char* text) {
    size_t n = strlen(text) + 1;
    auto* p = static_cast<char*>(cgi_temp_alloc(n));
    if (p) memcpy(p, text, n);
    return p;
}

int cgi_temp_printf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // The first pass measures and consumes ap, so the second pass formats with the copy; -1 covers
    // both a format error and a failed allocation.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    *out = n >= 0 ? static_cast<char*>(cgi_temp_alloc(size_t(n) + 1)) : nullptr;
    if (*out) vsnprintf(*out, size_t(n) + 1, fmt, again);
    va_end(again);
    return *out ? n : -1;
}

void cgi_temp_adopt(void* heap_pointer) {
    // The vector is created on the thread's first adoption; adopted pointers are later released
    // with free, so they must come from the malloc family.
    if (!t_adopted) t_adopted = new std::vector<void*>;
    t_adopted->push_back(heap_pointer);
}

void cgi_temp_free_all() {
    while (t_blocks) {
        temp_block* next = t_blocks->next;
        free(t_blocks);
        t_blocks = next;
    }
    // Both the blocks and the adopted pointers are released and the heads reset, so the thread's
    // next request starts with an empty pool.
    if (t_adopted) {
        for (void* p : *t_adopted) free(p);
        delete t_adopted;
        t_adopted = nullptr;
    }
}
