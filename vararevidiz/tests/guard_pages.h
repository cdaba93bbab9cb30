// Frame memory that ends at an inaccessible page.
//
// Debian's libyuv is not built with the sanitizers, so ASan does not see its
// writes; a block whose last byte sits just before a PROT_NONE page turns
// any overrun by libyuv into a fault at the first byte past the frame.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class guarded_block {
public:
    explicit guarded_block(size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (size + page - 1) / page * page + page;
        void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            std::abort();
        base_ = static_cast<uint8_t*>(base);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0)
            std::abort();
        data_ = base_ + span_ - page - size;
    }
    ~guarded_block() { munmap(base_, span_); }
    guarded_block(const guarded_block&) = delete;
    guarded_block& operator=(const guarded_block&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Fills the block with a pattern that differs from byte to byte.
    void fill(uint32_t seed)
    {
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < size_; ++i) {
            x = x * 1103515245u + 12345u;
            data_[i] = static_cast<uint8_t>(x >> 16);
        }
    }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t span_ = 0;
};
