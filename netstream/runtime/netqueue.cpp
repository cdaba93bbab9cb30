#include "runtime/netqueue.h"

#include <cstring>
#include <new>

#include "platform/event.h"
#include "platform/platform.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace {

using guard = std::lock_guard<std::mutex>;

// Own pools of 256 KiB and more cut their blocks in larger units.
constexpr uint64_t LARGE_POOL = 262144;
constexpr uint64_t SMALL_GRANULE = 16;
constexpr uint64_t LARGE_GRANULE = 128;
// Slices of the drain thread's retry pause, so that destroy is not held up.
constexpr uint64_t PAUSE_SLICE_MS = 50;

// The platform's thread id is a system call; a drain asks for it on every
// handler call.
uint64_t current_thread_id()
{
    thread_local uint64_t id = netplatform_thread_id();
    return id;
}

bool scheduler_mode(const netqueue* q) { return !netxid_is_empty(q->desc.scheduler_name.raw); }
bool has_drain(const netqueue* q) { return q->desc.handler != nullptr; }

// Builds one message from the pieces. nullptr when the pool refuses.
netqueue_msg* build_message(netqueue* q, const netxid* sender, uint32_t type, uint32_t subtype,
                            const netspan* pieces, uint64_t piece_count, uint64_t total)
{
    auto* msg = static_cast<netqueue_msg*>(netpool_alloc(q->pool, sizeof(netqueue_msg) + total));
    if (!msg)
        return nullptr;
    if (sender) {
        std::memcpy(msg->sender.raw, sender->raw, NETXID_SIZE);
        netxid_normalize(&msg->sender);
    }
    msg->type = type;
    msg->subtype = subtype;
    msg->length = total;
    uint8_t* at = netqueue_msg_payload(msg);
    for (uint64_t i = 0; i < piece_count; ++i) {
        if (!pieces[i].data || pieces[i].length == 0)
            continue;
        std::memcpy(at, pieces[i].data, pieces[i].length);
        at += pieces[i].length;
    }
    return msg;
}

// Sum of the lengths of the pieces with data; false when it does not fit
// beside a message header.
bool payload_total(const netspan* pieces, uint64_t piece_count, uint64_t* total)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < piece_count; ++i) {
        if (!pieces[i].data)
            continue;
        if (pieces[i].length > UINT64_MAX - sizeof(netqueue_msg) - sum)
            return false;
        sum += pieces[i].length;
    }
    *total = sum;
    return true;
}

void free_message(netqueue* q, netqueue_msg* msg)
{
    void* block = msg;
    netpool_free(q->pool, &block);
}

void unlink_locked(netqueue* q, netqueue_msg* msg)
{
    if (msg->prev)
        msg->prev->next = msg->next;
    else
        q->head = msg->next;
    if (msg->next)
        msg->next->prev = msg->prev;
    else
        q->tail = msg->prev;
    msg->prev = msg->next = nullptr;
    --q->count;
}

// Links a chain of messages (first .. last, already linked to each other)
// at the tail.
void append_locked(netqueue* q, netqueue_msg* first, netqueue_msg* last, uint64_t n)
{
    first->prev = q->tail;
    if (q->tail)
        q->tail->next = first;
    else
        q->head = first;
    q->tail = last;
    q->count += n;
}

bool in_hand_locked(const netqueue* q, const netqueue_msg* msg)
{
    for (uint64_t i = 0; i < q->in_hand_count; ++i)
        if (q->in_hand[i] == msg)
            return true;
    return false;
}

// The message that peek and pop would take first, skipping those in the
// handler's hands; the next one after msg in the same direction.
netqueue_msg* first_free_locked(const netqueue* q, netqueue_msg* msg)
{
    while (msg && in_hand_locked(q, msg))
        msg = q->desc.lifo ? msg->prev : msg->next;
    return msg;
}

netqueue_msg* start_locked(const netqueue* q) { return q->desc.lifo ? q->tail : q->head; }
netqueue_msg* step(const netqueue* q, netqueue_msg* msg) { return q->desc.lifo ? msg->prev : msg->next; }

void fill_entry(netqueue_entry* e, netqueue_msg* msg)
{
    std::memcpy(&e->sender, &msg->sender, sizeof e->sender);
    e->type = msg->type;
    e->subtype = msg->subtype;
    e->length = msg->length;
    e->payload = netqueue_msg_payload(msg);
}

// Decides, under the lock, whether a post must wake the drain, and whether
// the post may queue at all. False when a scheduler drain has stopped: such
// a queue is never drained again, so the post is refused instead.
bool admit_locked(netqueue* q, bool* wake)
{
    *wake = false;
    if (!has_drain(q))
        return true;
    if (q->stopped)
        return !scheduler_mode(q);
    if (q->idle) {
        q->idle = 0;
        *wake = true;
    } else {
        // The drain is busy: it must look again before it parks.
        q->poked = 1;
    }
    return true;
}

// Wakes the drain after a post that found it idle. In scheduler mode a
// re-arm can only fail when the task has gone (the handler stopped, or the
// scheduler was destroyed under the queue); the message posted just before
// stays queued, and later posts are refused.
void wake_drain(netqueue* q)
{
    if (scheduler_mode(q)) {
        if (netsched_task_rearm(&q->desc.scheduler_name, q->drain_task, 0) < 0) {
            guard g(q->lock);
            q->stopped = 1;
        }
    } else {
        netevent_set(q->wake);
    }
}

// Removes the first `consumed` messages in hand (the handler consumed them)
// into q->spent; under the lock. Exactly those leave the list, whatever was
// posted meanwhile: pop and clear never take messages in hand.
uint64_t retire_locked(netqueue* q, uint64_t consumed)
{
    for (uint64_t i = 0; i < consumed; ++i) {
        unlink_locked(q, q->in_hand[i]);
        q->spent[i] = q->in_hand[i];
    }
    q->in_hand_count = 0;
    return consumed;
}

void free_spent(netqueue* q, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        free_message(q, q->spent[i]);
}

// Hands batches to the handler until the queue is empty (answers 0) or the
// handler answers non-zero (that answer). Each look at the queue removes
// what the previous call consumed and takes the next batch under one lock.
// With an empty queue the drain is marked idle under the same lock that
// posts test it, so a post made after this look wakes the drain again.
// Destroy clears running: the drain then stops between two calls, and what
// is still queued is freed without delivery.
int drain_all(netqueue* q)
{
    uint64_t consumed = 0;
    while (q->running.load(std::memory_order_acquire)) {
        uint64_t n = 0;
        uint64_t spent = 0;
        {
            guard g(q->lock);
            spent = retire_locked(q, consumed);
            q->poked = 0; // this look sees every post made so far
            for (netqueue_msg* m = start_locked(q); m && n < q->desc.max_batch; m = step(q, m)) {
                fill_entry(&q->batch[n], m);
                q->in_hand[n++] = m;
            }
            q->in_hand_count = n;
            if (n == 0)
                q->idle = 1;
        }
        free_spent(q, spent);
        consumed = 0;
        if (n == 0)
            return 0;
        uint64_t count = n;
        q->drainer.store(current_thread_id(), std::memory_order_relaxed);
        int r = q->desc.handler(q->batch, &count, q->desc.context);
        q->drainer.store(0, std::memory_order_relaxed);
        if (r != 0) {
            guard g(q->lock);
            q->in_hand_count = 0;
            return r;
        }
        consumed = count < n ? count : n;
    }
    uint64_t spent = 0;
    {
        guard g(q->lock);
        spent = retire_locked(q, consumed);
    }
    free_spent(q, spent);
    return 0;
}

bool stops_drain(int answer) { return answer == netresult_stop || answer < 0; }

void mark_stopped(netqueue* q)
{
    guard g(q->lock);
    q->stopped = 1;
    q->idle = 0;
}

// The retry pause of the drain thread, cut short only by destroy.
void pause_thread(netqueue* q)
{
    uint64_t end = nettime_mono_ms() + q->desc.retry_pause_ms;
    for (;;) {
        uint64_t now = nettime_mono_ms();
        if (now >= end || !q->running.load(std::memory_order_acquire))
            return;
        uint64_t left = end - now;
        netplatform_sleep_ms(static_cast<unsigned>(left < PAUSE_SLICE_MS ? left : PAUSE_SLICE_MS));
    }
}

uint32_t drain_thread_main(void* context[2])
{
    auto* q = static_cast<netqueue*>(context[0]);
    bool wait = true;
    while (q->running.load(std::memory_order_acquire)) {
        if (wait)
            netevent_wait(q->wake);
        if (!q->running.load(std::memory_order_acquire))
            break;
        int answer = drain_all(q);
        if (stops_drain(answer)) {
            mark_stopped(q);
            break;
        }
        if (answer == netresult_again) {
            pause_thread(q);
            wait = false;
        } else {
            // 0: the queue was empty and the drain is marked idle; any other
            // positive answer: call again at once.
            wait = answer == 0;
        }
    }
    return 0;
}

int drain_task_main(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
                    void** context)
{
    auto* q = static_cast<netqueue*>(context[0]);
    int answer = drain_all(q);
    if (stops_drain(answer)) {
        mark_stopped(q);
        return answer;
    }
    if (answer == netresult_again) {
        if (netsched_task_rearm(scheduler, task_id, q->desc.retry_pause_ms) < 0) {
            mark_stopped(q);
            return netresult_failed;
        }
        return 0;
    }
    if (answer != 0) {
        // Parked until the next post or wake; the task is not re-armed to
        // INT64_MAX because that would also cancel a post's wake that came in
        // while this call ran. Returning 0 parks it by its due time unless
        // somebody re-armed it meanwhile. A post made while the handler held
        // the batch found the drain busy and did not wake it: that post is
        // the next one, so the drain runs again instead of parking.
        bool again = false;
        {
            guard g(q->lock);
            again = q->poked != 0;
            q->poked = 0;
            q->idle = again ? 0 : 1;
        }
        if (again && netsched_task_rearm(scheduler, task_id, 0) < 0) {
            mark_stopped(q);
            return netresult_failed;
        }
    }
    return 0;
}

void cancel_drain_task(netqueue* q)
{
    if (!q->drain_task)
        return;
    netsched* s = netsched_find(&q->desc.scheduler_name);
    if (s) {
        netsched_task_cancel(s, q->drain_task, 1);
        netsched_release(s);
    }
    q->drain_task = 0;
}

// Frees what create made; the drain is already stopped.
void release_queue(netqueue* q)
{
    for (netqueue_msg* m = q->head; m;) {
        netqueue_msg* next = m->next;
        free_message(q, m);
        m = next;
    }
    q->head = q->tail = nullptr;
    q->count = 0;
    netevent_destroy(&q->wake);
    if (q->pool) {
        if (q->own_pool)
            netpool_destroy(&q->pool);
        else
            netpool_release(q->pool);
        q->pool = nullptr;
    }
    netmem_delete(&q->batch);
    netmem_delete(&q->in_hand);
    netmem_delete(&q->spent);
    q->~netqueue();
    void* mem = q;
    netmem_free(&mem);
}

bool open_pool(netqueue* q)
{
    if (!netxid_is_empty(q->desc.pool_name.raw)) {
        q->pool = netpool_open(&q->desc.pool_name, q->desc.pool_size);
        return q->pool != nullptr;
    }
    netpool_desc pd{};
    pd.size = q->desc.pool_size;
    pd.granule_hint = q->desc.pool_size < LARGE_POOL ? SMALL_GRANULE : LARGE_GRANULE;
    pd.flags = 0;
    q->pool = netpool_create(&pd);
    q->own_pool = 1;
    return q->pool != nullptr;
}

bool start_drain(netqueue* q)
{
    q->idle = 1;
    q->running.store(1, std::memory_order_release);
    if (scheduler_mode(q)) {
        netsched_callback spec{};
        spec.callback = drain_task_main;
        spec.context = q;
        spec.extra = nullptr;
        q->drain_task = netsched_task_add(&q->desc.scheduler_name, nullptr, nullptr, NETSCHED_PARKED, &spec);
        return q->drain_task != 0;
    }
    q->wake = netevent_create();
    if (!q->wake)
        return false;
    return netthread_start(&q->thread, drain_thread_main, q, nullptr) == netresult_ok;
}

} // namespace

int netspan_is_set(const netspan* span)
{
    return span && span->length != 0 && span->data != nullptr ? 1 : 0;
}

netqueue* netqueue_create(const netqueue_desc* desc)
{
    if (!desc || desc->max_batch == 0)
        return nullptr;
    // The batch and its message pointers are one array each.
    if (desc->max_batch > UINT64_MAX / sizeof(netqueue_entry))
        return nullptr;
    void* mem = netmem_alloc(sizeof(netqueue));
    if (!mem)
        return nullptr;
    auto* q = new (mem) netqueue();
    std::memcpy(&q->desc, desc, sizeof *desc);
    netxid_normalize(&q->desc.scheduler_name);
    netxid_normalize(&q->desc.pool_name);
    if (!q->desc.handler) {
        // Without a handler there is nothing to run on a scheduler.
        std::memset(q->desc.scheduler_name.raw, 0, NETXID_SIZE);
        netxid_normalize(&q->desc.scheduler_name);
    }
    q->batch = static_cast<netqueue_entry*>(netmem_alloc(desc->max_batch * sizeof(netqueue_entry)));
    q->in_hand = static_cast<netqueue_msg**>(netmem_alloc(desc->max_batch * sizeof(netqueue_msg*)));
    q->spent = static_cast<netqueue_msg**>(netmem_alloc(desc->max_batch * sizeof(netqueue_msg*)));
    bool ok = q->batch && q->in_hand && q->spent && open_pool(q);
    if (ok && has_drain(q))
        ok = start_drain(q);
    if (!ok) {
        cancel_drain_task(q);
        release_queue(q);
        return nullptr;
    }
    return q;
}

int32_t netqueue_destroy(netqueue** slot)
{
    if (!slot || !*slot)
        return netresult_ok;
    netqueue* q = *slot;
    if (netqueue_in_handler(q))
        return netresult_busy;
    *slot = nullptr;
    q->running.store(0, std::memory_order_release);
    if (scheduler_mode(q)) {
        cancel_drain_task(q);
    } else if (q->thread) {
        netevent_set(q->wake);
        if (netthread_join(&q->thread) != netresult_ok)
            return netresult_busy;
    }
    release_queue(q);
    return netresult_ok;
}

int32_t netqueue_post(netqueue* queue, const netxid* sender, uint32_t type, uint32_t subtype,
                      const netspan* pieces, uint64_t piece_count)
{
    if (!queue || (!pieces && piece_count))
        return netresult_bad_argument;
    uint64_t total = 0;
    if (!payload_total(pieces, piece_count, &total))
        return netresult_bad_argument;
    netqueue_msg* msg = build_message(queue, sender, type, subtype, pieces, piece_count, total);
    if (!msg)
        return netresult_failed;
    bool wake = false;
    {
        guard g(queue->lock);
        if (admit_locked(queue, &wake)) {
            append_locked(queue, msg, msg, 1);
            msg = nullptr;
        }
    }
    if (msg) {
        free_message(queue, msg);
        return netresult_failed;
    }
    if (wake)
        wake_drain(queue);
    return netresult_ok;
}

int32_t netqueue_post_batch(netqueue* queue, const netqueue_entry* entries, uint64_t count)
{
    if (!queue || (!entries && count))
        return netresult_bad_argument;
    if (count == 0)
        return netresult_ok;
    netqueue_msg* first = nullptr;
    netqueue_msg* last = nullptr;
    int32_t result = netresult_ok;
    for (uint64_t i = 0; i < count; ++i) {
        netspan piece{entries[i].length, entries[i].payload};
        uint64_t total = 0;
        if (!payload_total(&piece, 1, &total)) {
            result = netresult_bad_argument;
            break;
        }
        netqueue_msg* msg = build_message(queue, &entries[i].sender, entries[i].type, entries[i].subtype,
                                          &piece, 1, total);
        if (!msg) {
            result = netresult_failed;
            break;
        }
        msg->prev = last;
        if (last)
            last->next = msg;
        else
            first = msg;
        last = msg;
    }
    bool wake = false;
    if (result == netresult_ok) {
        guard g(queue->lock);
        if (admit_locked(queue, &wake)) {
            append_locked(queue, first, last, count);
            first = nullptr;
        } else {
            result = netresult_failed;
        }
    }
    while (first) {
        netqueue_msg* next = first->next;
        free_message(queue, first);
        first = next;
    }
    if (wake)
        wake_drain(queue);
    return result;
}

int32_t netqueue_peek(netqueue* queue, netqueue_entry* out, uint64_t* count)
{
    if (!queue || !count || (!out && *count))
        return netresult_bad_argument;
    uint64_t capacity = *count;
    uint64_t n = 0;
    {
        guard g(queue->lock);
        for (netqueue_msg* m = start_locked(queue); m && n < capacity; m = step(queue, m))
            fill_entry(&out[n++], m);
    }
    *count = n;
    return n ? 1 : 0;
}

netqueue_msg* netqueue_pop(netqueue* queue)
{
    if (!queue)
        return nullptr;
    guard g(queue->lock);
    netqueue_msg* m = first_free_locked(queue, start_locked(queue));
    if (m)
        unlink_locked(queue, m);
    return m;
}

int32_t netqueue_msg_free(netqueue* queue, netqueue_msg** msg)
{
    if (!queue || !msg)
        return netresult_failed;
    void* block = *msg;
    *msg = nullptr;
    return netpool_free(queue->pool, &block);
}

void netqueue_clear(netqueue* queue)
{
    while (netqueue_msg* m = netqueue_pop(queue))
        free_message(queue, m);
}

int32_t netqueue_wake(netqueue* queue)
{
    if (!queue)
        return netresult_bad_argument;
    if (!has_drain(queue))
        return netresult_failed;
    if (scheduler_mode(queue)) {
        {
            guard g(queue->lock);
            if (queue->stopped)
                return netresult_failed;
            queue->idle = 0;
        }
        return netsched_task_rearm(&queue->desc.scheduler_name, queue->drain_task, 0) < 0 ? netresult_failed
                                                                                          : netresult_ok;
    }
    {
        guard g(queue->lock);
        queue->idle = 0;
    }
    netevent_set(queue->wake);
    return netresult_ok;
}

uint64_t netqueue_count(netqueue* queue)
{
    if (!queue)
        return 0;
    guard g(queue->lock);
    return queue->count;
}

bool netqueue_in_handler(const netqueue* queue)
{
    return queue && queue->drainer.load(std::memory_order_relaxed) == current_thread_id();
}
