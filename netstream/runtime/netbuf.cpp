#include "runtime/netbuf.h"

#include <cstring>

#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"

uint8_t* netbuf_alloc(netbuf* buf, uint64_t n)
{
    netpool* pool = netpool_default();
    if (!buf || n == 0 || !pool)
        return nullptr;
    buf->data = static_cast<uint8_t*>(netpool_alloc(pool, n));
    if (!buf->data)
        return nullptr;
    buf->allocated = 1;
    buf->capacity = n;
    buf->length = 0;
    return buf->data;
}

uint8_t* netbuf_assign(netbuf* dst, const netbuf* src)
{
    if (!dst || !src)
        return nullptr;
    uint64_t count = 0;
    if (dst->data && src->data) {
        // A source whose length claims more than its block is read only as
        // far as its block goes.
        count = src->length < src->capacity ? src->length : src->capacity;
        if (count > dst->capacity)
            count = dst->capacity;
    }
    // Copy first and clear the rest after, which equals clearing the whole
    // block and copying, but also holds when the source is the destination.
    if (count > 0)
        std::memmove(dst->data, src->data, count);
    if (dst->data && dst->capacity > count)
        std::memset(dst->data + count, 0, dst->capacity - count);
    dst->length = count;
    dst->value = src->value;
    return dst->data;
}

int32_t netbuf_release(netbuf* buf)
{
    if (!buf)
        return netresult_failed;
    int32_t result = netresult_ok;
    if (buf->allocated == 1 && buf->data) {
        void* block = buf->data;
        netpool* pool = netpool_default();
        result = pool ? netpool_free(pool, &block) : netresult_failed;
    }
    std::memset(buf, 0, sizeof *buf);
    return result;
}
