#include "runtime/netsched.h"

#include <bit>
#include <cinttypes>
#include <cstring>
#include <new>

#include "platform/event.h"
#include "platform/platform.h"
#include "platform/timer.h"
#include "runtime/netmem.h"
#include "runtime/nettime.h"

static_assert(std::endian::native == std::endian::little,
              "task ids are tree keys in memory order, least significant byte first");

struct netsched_worker {
    netsched_worker* next;             // worker list (circular)
    netsched_worker* prev;
    netsched_worker* wake_next;        // wake list of one dispatcher pass
    netxid scheduler_name;             // copy of the scheduler's name
    std::atomic<uint64_t> current;     // task id to run, 0 idle (written under the lock)
    netevent* event;                   // auto-reset
    netthread* thread;
    netsched* scheduler;
    std::atomic<uint64_t> expiry;      // ms; UINT64_MAX never (the first worker)
    std::atomic<int> running;
};

namespace {

constexpr uint32_t flag_running = 1u;
constexpr uint64_t never = UINT64_MAX;
constexpr uint64_t top_bit = 1ull << 63;

enum task_set : uint32_t { set_none = 0, set_kept = 1, set_timed = 2, set_parked = 3 };

std::atomic<nettable*> registry{nullptr};

using guard = std::lock_guard<std::mutex>;

uint64_t current_thread_id()
{
    thread_local uint64_t id = netplatform_thread_id();
    return id;
}

nettree* tree_of(netsched* s, uint32_t set)
{
    switch (set) {
    case set_kept: return s->kept;
    case set_timed: return s->timed;
    case set_parked: return s->parked;
    default: return nullptr;
    }
}

// Task look-up and moves (scheduler lock held).

netsched_task* find_task(netsched* s, uint64_t id)
{
    for (nettree* t : {s->timed, s->kept, s->parked}) {
        if (nettree_node* n = nettree_find(t, &id))
            return static_cast<netsched_task*>(n->owner);
    }
    return nullptr;
}

void move_task(netsched* s, netsched_task* task, uint32_t to)
{
    if (task->set == to)
        return;
    if (nettree* from = tree_of(s, task->set))
        nettree_remove(from, &task->node);
    nettree_insert(tree_of(s, to), &task->node);
    task->set = to;
}

void unlink_task(netsched* s, netsched_task* task)
{
    if (nettree* from = tree_of(s, task->set))
        nettree_remove(from, &task->node);
    task->set = set_none;
}

// A task may start now: kept or timed, and due. Parked tasks, kept tasks
// parked by their due time after a re-run, and tasks moved to a later time
// since they were handed out wait.
bool runnable(const netsched_task* task, uint64_t now)
{
    return task->refs > 0 && (task->set == set_kept || task->set == set_timed) && task->due <= now;
}

// A task due now goes straight to a worker (scheduler lock held): the one
// that holds its id already (it runs the task, or runs it again, without
// being woken), else an idle one, which gets the id and is woken here (under
// the lock, so that the dispatcher cannot retire it in between). False when
// every worker is busy with another task: the dispatcher then makes one.
bool hand_to_worker_locked(netsched* s, netsched_task* task)
{
    netsched_worker* idle = nullptr;
    netsched_worker* w = s->workers;
    for (uint32_t i = 0; w && i < s->worker_count.load(); ++i, w = w->next) {
        const uint64_t cur = w->current.load();
        if (cur == task->id)
            return true;
        if (cur == 0 && !idle)
            idle = w;
    }
    if (!idle)
        return false;
    idle->current.store(task->id);
    netevent_set(idle->event);
    return true;
}

// The core of a re-arm (scheduler lock held). True when the dispatcher
// should be woken: a task due now is handed to a worker at once, so the
// dispatcher wakes for later due times and when no worker is free.
bool set_due_locked(netsched* s, netsched_task* task, uint64_t due)
{
    if (due == NETSCHED_PARKED) {
        move_task(s, task, set_parked);
        return false;
    }
    ++task->rearm_count;
    uint64_t now = nettime_mono_ms();
    if (due > now) {
        task->due = due;
        move_task(s, task, set_timed);
        return true;
    }
    task->due = now;
    if (task->worker_thread == current_thread_id()) {
        // Its own worker runs it again as soon as this call returns.
        move_task(s, task, set_kept);
        return false;
    }
    move_task(s, task, set_timed);
    return task->refs == 0 || !hand_to_worker_locked(s, task);
}

void free_task(netsched_task* task)
{
    netmem_delete(&task);
}

// Workers.

uint32_t worker_main(void* context[2]);

netsched_worker* worker_create(netsched* s, uint64_t expiry)
{
    auto* w = netmem_new<netsched_worker>();
    if (!w)
        return nullptr;
    w->scheduler = s;
    std::memcpy(&w->scheduler_name, &s->item.key, sizeof w->scheduler_name);
    w->expiry.store(expiry);
    w->running.store(1);
    w->event = netevent_create();
    if (!w->event || netthread_start(&w->thread, worker_main, w, nullptr) != netresult_ok) {
        netevent_destroy(&w->event);
        netmem_delete(&w);
        return nullptr;
    }
    return w;
}

void worker_append(netsched* s, netsched_worker* w)
{
    if (!s->workers) {
        w->next = w->prev = w;
        s->workers = w;
    } else {
        netsched_worker* last = s->workers->prev;
        w->prev = last;
        w->next = s->workers;
        last->next = w;
        s->workers->prev = w;
    }
    s->worker_count.fetch_add(1);
}

void worker_unlink(netsched* s, netsched_worker* w)
{
    if (w->next == w) {
        s->workers = nullptr;
    } else {
        w->prev->next = w->next;
        w->next->prev = w->prev;
        if (s->workers == w)
            s->workers = w->next;
    }
    w->next = w->prev = nullptr;
    s->worker_count.fetch_sub(1);
}

// Ends an unlinked worker's thread and frees it. The worker is idle (its
// task's cancel waited for the task), so its thread ends as soon as it
// runs: it is waited for however long a loaded machine takes to run it. A
// fixed wait gave up after three seconds on a busy machine and left the
// record to leak. A worker stopping itself keeps its record (it still
// reads it).
void worker_stop(netsched_worker* w)
{
    w->running.store(0, std::memory_order_release);
    netevent_set(w->event);
    if (netthread_join_patient(&w->thread, 1000, nullptr) != netresult_ok)
        return;
    netevent_destroy(&w->event);
    netmem_delete(&w);
}

uint32_t worker_main(void* context[2])
{
    auto* w = static_cast<netsched_worker*>(context[0]);
    netsched* s = w->scheduler;
    const uint64_t self = current_thread_id();
    for (;;) {
        netevent_wait(w->event);
        if (!w->running.load(std::memory_order_acquire))
            break;
        uint64_t id = w->current.load(std::memory_order_acquire);
        if (id == 0)
            continue;
        uint64_t now = nettime_mono_ms();
        if (w->expiry.load() != never)
            w->expiry.store(now + s->idle_retire_ms.load());

        netsched_task* task;
        uint64_t noted;
        {
            guard g(*s->lock);
            task = find_task(s, id);
            if (!task || !runnable(task, now) || task->worker_thread != 0) {
                if (w->current.load() == id)
                    w->current.store(0);
                continue;
            }
            task->worker_thread = self;
            noted = task->rearm_count;
        }

        int answer = task->spec.callback(&task->scheduler_name, id, &task->first, &task->second,
                                         &task->spec.context);
        bool keep = answer == netresult_ok || answer == netresult_again;

        netsched_task* gone = nullptr;
        bool rerun = false;
        {
            guard g(*s->lock);
            task->worker_thread = 0;
            if (keep && task->rearm_count == noted) {
                // Parked by its due time. Out of the timed set as well, so
                // that dispatcher passes do not walk every idle collector and
                // queue drain; a re-arm moves it back.
                task->due = NETSCHED_PARKED;
                if (task->set == set_timed)
                    move_task(s, task, set_parked);
            }
            if (!keep && task->refs > 0)
                --task->refs; // the creation reference: the task removes itself
            if (task->refs == 0) {
                unlink_task(s, task);
                gone = task;
            } else if (keep && runnable(task, nettime_mono_ms())) {
                rerun = true;
            }
            if (!rerun)
                w->current.store(0);
        }
        if (gone)
            free_task(gone);
        if (rerun)
            netevent_set(w->event);
    }
    return 0;
}

// Dispatcher.

void dispatch_pass(netsched* s)
{
    uint64_t now = nettime_mono_ms();
    uint64_t earliest = NETSCHED_PARKED;
    netsched_worker* wake = nullptr;
    {
        guard g(*s->lock);
        for (nettree_node* n = nettree_first(s->timed); n; n = nettree_next(s->timed, n)) {
            auto* task = static_cast<netsched_task*>(n->owner);
            if (task->due > now) {
                if (task->due < earliest)
                    earliest = task->due;
                continue;
            }
            if (task->refs == 0)
                continue;
            // A task runs on at most one worker: the one that holds its id.
            netsched_worker* chosen = nullptr;
            netsched_worker* idle = nullptr;
            netsched_worker* w = s->workers;
            for (uint32_t i = 0; w && i < s->worker_count.load(); ++i, w = w->next) {
                uint64_t cur = w->current.load();
                if (cur == task->id) {
                    chosen = w;
                    break;
                }
                if (cur == 0 && !idle)
                    idle = w;
            }
            if (!chosen && idle) {
                chosen = idle;
                chosen->current.store(task->id);
            }
            if (!chosen) {
                chosen = worker_create(s, now + s->idle_retire_ms.load());
                if (!chosen)
                    break; // left-over tasks go in a later pass
                worker_append(s, chosen);
                chosen->current.store(task->id);
            }
            // A worker is chosen for at most one task per pass, so the wake
            // list never holds it twice.
            chosen->wake_next = wake;
            wake = chosen;
        }
    }
    for (netsched_worker* w = wake; w;) {
        netsched_worker* next = w->wake_next;
        netevent_set(w->event);
        w = next;
    }

    // Retire at most one extra worker that has been idle past its expiry.
    netsched_worker* retired = nullptr;
    uint64_t next_expiry = never;
    {
        guard g(*s->lock);
        netsched_worker* w = s->workers;
        for (uint32_t i = 0; w && i < s->worker_count.load(); ++i, w = w->next) {
            uint64_t expiry = w->expiry.load();
            if (expiry == never)
                continue;
            if (!retired && expiry < now && w->current.load() == 0)
                retired = w;
            else if (expiry < next_expiry)
                next_expiry = expiry;
        }
        if (retired)
            worker_unlink(s, retired);
    }
    if (retired)
        worker_stop(retired);

    // Wake up for the next due task, and for the next retirement, so that an
    // idle worker goes close to its time rather than at a later tick.
    if (next_expiry != never && next_expiry < earliest)
        earliest = next_expiry + 1;
    if (earliest < NETSCHED_PARKED) {
        uint64_t wait = earliest > now ? earliest - now : 1;
        if (wait > UINT32_MAX)
            wait = UINT32_MAX;
        nettimer_change(s->timer, static_cast<uint32_t>(wait), NETSCHED_TIMER_PERIOD_MS);
    }
}

uint32_t dispatcher_main(void* context[2])
{
    auto* s = static_cast<netsched*>(context[0]);
    while (s->flags.load(std::memory_order_acquire) & flag_running) {
        netevent_wait(s->dispatcher_event);
        if (!(s->flags.load(std::memory_order_acquire) & flag_running))
            break;
        dispatch_pass(s);
    }
    return 0;
}

void timer_wake(void** context)
{
    auto* s = static_cast<netsched*>(context[0]);
    netevent_set(s->dispatcher_event);
}

void destroy_set(nettree** set)
{
    // Tasks left in a set are freed with it; nobody can reach them any more.
    while (nettree_node* n = nettree_first(*set)) {
        nettree_remove(*set, n);
        auto* task = static_cast<netsched_task*>(n->owner);
        free_task(task);
    }
    nettree_destroy(set);
}

// Registry callbacks.

void sched_destruct(nettable*, nettable_item* item, void*)
{
    auto* s = reinterpret_cast<netsched*>(item);
    s->flags.fetch_and(~flag_running);
    if (s->dispatcher) {
        netevent_set(s->dispatcher_event);
        netthread_join(&s->dispatcher);
    }
    nettimer_destroy(&s->timer);
    if (s->lock)
        netsched_cancel_all(s);
    while (netsched_worker* w = s->workers) {
        worker_unlink(s, w);
        worker_stop(w);
    }
    netevent_destroy(&s->dispatcher_event);
    for (nettree** set : {&s->kept, &s->timed, &s->parked})
        if (*set)
            destroy_set(set);
    delete s->lock;
    s->lock = nullptr;
}

int sched_construct(nettable*, nettable_item* item, void*, void*)
{
    auto* s = reinterpret_cast<netsched*>(item);
    s->last_id = 0;
    s->workers = nullptr;
    s->idle_retire_ms.store(NETSCHED_WORKER_IDLE_MS);
    s->timer_context[0] = s;
    s->timer_context[1] = nullptr;
    nettree_desc desc{};
    desc.compare = netkey_compare8;
    s->kept = nettree_create(&desc);
    s->timed = nettree_create(&desc);
    s->parked = nettree_create(&desc);
    if (!s->kept || !s->timed || !s->parked)
        return netresult_refused;
    s->lock = new (std::nothrow) std::mutex();
    if (!s->lock)
        return netresult_refused;
    netsched_worker* first = worker_create(s, never);
    if (!first)
        return netresult_refused;
    worker_append(s, first);
    s->flags.store(flag_running);
    s->dispatcher_event = netevent_create();
    if (!s->dispatcher_event || netthread_start(&s->dispatcher, dispatcher_main, s, nullptr) != netresult_ok)
        return netresult_refused;
    s->timer = nettimer_create(NETSCHED_TIMER_PERIOD_MS, NETSCHED_TIMER_PERIOD_MS, timer_wake, s->timer_context);
    if (!s->timer)
        return netresult_refused;
    return netresult_ok;
}

bool valid_delay(uint64_t delay_ms)
{
    return (delay_ms & top_bit) == 0;
}

} // namespace

int netsched_registry_create()
{
    nettable_desc d{};
    d.item_size = sizeof(netsched);
    d.key_kind = nettable_key_name;
    d.construct = sched_construct;
    d.destroy = sched_destruct;
    d.flags = NETTABLE_TREE_INDEX;
    return nettable_install(&registry, &d);
}

void netsched_registry_destroy()
{
    nettable_uninstall(&registry);
}

nettable* netsched_registry()
{
    return registry.load();
}

int netsched_create(const netxid* name)
{
    nettable* reg = registry.load();
    if (!reg || !name || netxid_is_empty(name->raw))
        return -1;
    nettable_item* out = nullptr;
    return nettable_insert(reg, name, nullptr, nullptr, &out, 0) == netresult_ok ? 0 : -1;
}

void netsched_destroy(const netxid* name)
{
    nettable* reg = registry.load();
    if (!reg || !name)
        return;
    netsched* s = netsched_find(name);
    if (!s)
        return;
    netsched_cancel_all(s);
    netsched_release(s);
    nettable_remove(reg, name->raw);
}

netsched* netsched_find(const netxid* name)
{
    nettable* reg = registry.load();
    if (!reg || !name)
        return nullptr;
    return reinterpret_cast<netsched*>(nettable_find_live(reg, name->raw));
}

void netsched_release(netsched* s)
{
    if (!s)
        return;
    nettable_release_reader(registry.load());
}

int netsched_set_idle_retire_ms(const netxid* name, uint64_t ms)
{
    if (ms == 0)
        return -1;
    netsched* s = netsched_find(name);
    if (!s)
        return -1;
    s->idle_retire_ms.store(ms);
    netsched_release(s);
    return 0;
}

uint32_t netsched_worker_count(netsched* s)
{
    return s ? s->worker_count.load() : 0;
}

netxid* netsched_format_name(netxid* out, const char* prefix, const void* address)
{
    if (!out)
        return nullptr;
    return netxid_format(out, "%s%016" PRIX64, prefix ? prefix : "",
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

uint64_t netsched_task_add(const netxid* scheduler, const netxid* first, const netxid* second, uint64_t delay_ms,
                           const netsched_callback* spec)
{
    if (!valid_delay(delay_ms) || !spec || !spec->callback)
        return 0;
    uint64_t due = NETSCHED_PARKED;
    if (delay_ms != NETSCHED_PARKED) {
        due = nettime_mono_ms() + delay_ms;
        if (due >= NETSCHED_PARKED)
            due = NETSCHED_PARKED - 1;
    }
    netsched* s = netsched_find(scheduler);
    if (!s)
        return 0;
    auto* task = netmem_new<netsched_task>();
    if (!task) {
        netsched_release(s);
        return 0;
    }
    task->due = due;
    task->refs = 1;
    task->node.key = &task->id;
    task->node.owner = task;
    if (first)
        std::memcpy(task->first.raw, first->raw, NETXID_SIZE);
    if (second)
        std::memcpy(task->second.raw, second->raw, NETXID_SIZE);
    netxid_normalize(&task->first);
    netxid_normalize(&task->second);
    std::memcpy(task->scheduler_name.raw, s->item.key.raw, NETXID_SIZE);
    netxid_normalize(&task->scheduler_name);
    task->spec = *spec;

    uint64_t id;
    {
        guard g(*s->lock);
        do {
            id = s->last_id == UINT64_MAX ? 1 : s->last_id + 1;
            s->last_id = id;
        } while (find_task(s, id));
        task->id = id;
        task->set = due == NETSCHED_PARKED ? set_parked : set_timed;
        nettree_insert(tree_of(s, task->set), &task->node);
    }
    netevent_set(s->dispatcher_event);
    netsched_release(s);
    return id;
}

int netsched_task_rearm(const netxid* scheduler, uint64_t task_id, uint64_t delay_ms)
{
    if (!valid_delay(delay_ms) || task_id == 0)
        return -1;
    netsched* s = netsched_find(scheduler);
    if (!s)
        return -1;
    uint64_t due = NETSCHED_PARKED;
    if (delay_ms != NETSCHED_PARKED) {
        due = nettime_mono_ms() + delay_ms;
        if (due >= NETSCHED_PARKED)
            due = NETSCHED_PARKED - 1;
    }
    bool wake = false;
    int result = -1;
    {
        guard g(*s->lock);
        netsched_task* task = find_task(s, task_id);
        if (task && task->refs > 0) {
            wake = set_due_locked(s, task, due);
            result = 0;
        }
    }
    if (wake)
        netevent_set(s->dispatcher_event);
    netsched_release(s);
    return result;
}

netsched_task* netsched_task_get(netsched* s, uint64_t task_id)
{
    if (!s || !s->lock)
        return nullptr;
    guard g(*s->lock);
    netsched_task* task = find_task(s, task_id);
    if (!task || task->refs == 0)
        return nullptr;
    ++task->refs;
    return task;
}

void netsched_task_cancel(netsched* s, uint64_t task_id, int wait)
{
    if (!s || !s->lock || task_id == 0)
        return;
    const uint64_t self = current_thread_id();
    netsched_task* gone = nullptr;
    {
        guard g(*s->lock);
        netsched_task* task = find_task(s, task_id);
        if (!task)
            return;
        if (task->refs > 0 && --task->refs == 0 && task->worker_thread == 0) {
            unlink_task(s, task);
            gone = task;
        }
        // A task whose last reference goes while it runs is freed by its
        // worker when the callback returns.
    }
    if (gone) {
        free_task(gone);
        return;
    }
    if (!wait)
        return;
    for (;;) {
        {
            guard g(*s->lock);
            netsched_task* task = find_task(s, task_id);
            bool busy = task && (task->refs > 0 || task->worker_thread != 0) && task->worker_thread != self;
            if (!busy)
                return;
        }
        netbackoff_sleep();
    }
}

void netsched_cancel_all(netsched* s)
{
    if (!s || !s->lock)
        return;
    // Each task is cancelled once: a task that cancels everything from its
    // own callback stays in its set until the callback returns, and must not
    // lose a second reference meanwhile.
    uint64_t after = 0;
    bool wrapped = false;
    for (;;) {
        uint64_t id = 0;
        {
            guard g(*s->lock);
            uint64_t best = UINT64_MAX;
            for (nettree* t : {s->kept, s->timed, s->parked})
                for (nettree_node* n = nettree_first(t); n; n = nettree_next(t, n)) {
                    uint64_t tid = static_cast<netsched_task*>(n->owner)->id;
                    if (tid > after && tid <= best && static_cast<netsched_task*>(n->owner)->refs > 0)
                        best = tid, id = tid;
                }
        }
        if (id == 0 || wrapped)
            return;
        netsched_task_cancel(s, id, 1);
        if (id == UINT64_MAX)
            wrapped = true;
        after = id;
    }
}

void netsched_task_set_due(netsched* s, netsched_task* task, uint64_t due)
{
    if (!s || !s->lock || !task)
        return;
    bool wake;
    {
        guard g(*s->lock);
        if (find_task(s, task->id) != task)
            return;
        wake = set_due_locked(s, task, due);
    }
    if (wake)
        netevent_set(s->dispatcher_event);
}

int netsched_deferred_run(const netxid*, uint64_t, const netxid*, const netxid*, void** context)
{
    auto* record = static_cast<netsched_deferred*>(context[0]);
    if (record && record->callback)
        record->callback(record, &record->context);
    return netresult_remove_me;
}

netsched_deferred* netsched_defer(const netxid* scheduler, uint64_t delay_ms, netsched_deferred_fn callback,
                                  void* context, void* extra)
{
    if (!scheduler || !callback)
        return nullptr;
    auto* record = netmem_new<netsched_deferred>();
    if (!record)
        return nullptr;
    std::memcpy(record->scheduler.raw, scheduler->raw, NETXID_SIZE);
    netxid_normalize(&record->scheduler);
    record->delay_ms = delay_ms;
    record->callback = callback;
    record->context = context;
    record->extra = extra;
    netsched_callback spec{netsched_deferred_run, record, nullptr};
    record->task_id = netsched_task_add(&record->scheduler, nullptr, nullptr, delay_ms, &spec);
    if (record->task_id == 0) {
        netmem_delete(&record);
        return nullptr;
    }
    return record;
}

void netsched_deferred_cancel(netsched_deferred** slot)
{
    if (!slot || !*slot)
        return;
    netsched_deferred* record = *slot;
    if (netsched* s = netsched_find(&record->scheduler)) {
        netsched_task_cancel(s, record->task_id, 1);
        netsched_release(s);
    }
    netmem_delete(&record);
    *slot = nullptr;
}

void netsched_task_cancel_named(const netxid* scheduler_name, uint64_t task_id, int wait)
{
    if (!task_id)
        return;
    netsched* scheduler = netsched_find(scheduler_name);
    if (!scheduler)
        return;
    netsched_task_cancel(scheduler, task_id, wait);
    netsched_release(scheduler);
}
