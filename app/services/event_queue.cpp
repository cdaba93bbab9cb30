/*
 * Hands posted buffers to listeners on one worker thread. Posts go into pending_, or into later_
 * under their due time, both guarded by item_mutex_. run() moves what is ready into a batch under
 * that lock, then releases it before calling the listeners, so posting from on_item doesn't block
 * on the queue itself.
 */
#include "services/event_queue.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "services/worker_thread.h"

ZTBuffer::ZTBuffer(const uint8_t* src, int32_t c, int32_t sub, const void* data, size_t size)
    : code(c), subtype(sub)
{
    if (src)
        std::memcpy(source.data(), src, source.size());
    if (size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        payload.assign(bytes, bytes + size);
    }
}

ZTBuffer::ZTBuffer(const std::vector<uint8_t>& bytes) : payload(bytes) {}

ZTAsyncQueue::~ZTAsyncQueue()
{
    if (!worker_.joinable())
        return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        {
            std::lock_guard<std::mutex> lock(item_mutex_);
            running_ = false;
        }
        worker_.detach();
        return;
    }
    stop();
}

void ZTAsyncQueue::subscribe(std::shared_ptr<IZTAsyncQueue> listener)
{
    listeners_.add(std::move(listener));
}

void ZTAsyncQueue::unsubscribe(const std::shared_ptr<IZTAsyncQueue>& listener)
{
    listeners_.remove(listener);
}

void ZTAsyncQueue::post(std::shared_ptr<ZTBuffer> item)
{
    {
        std::lock_guard<std::mutex> lock(item_mutex_);
        pending_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void ZTAsyncQueue::post_after(std::shared_ptr<ZTBuffer> item, std::chrono::milliseconds delay)
{
    {
        std::lock_guard<std::mutex> lock(item_mutex_);
        // Items with the same due time keep their posting order, because a multimap inserts behind
        // equal keys.
        later_.emplace(std::chrono::steady_clock::now() + delay, std::move(item));
    }
    // The worker may sleep until a later due time, or without one.
    wake_.notify_one();
}

void ZTAsyncQueue::start()
{
    if (worker_.joinable())
        return;
    // Set before the thread exists: run() tests the flag first and would return at once if it
    // still read false.
    running_ = true;
    worker_ = std::thread(&ZTAsyncQueue::run, this);
}

void ZTAsyncQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(item_mutex_);
        running_ = false;
        wake_.notify_all();
    }
    join_worker(worker_);
}

void ZTAsyncQueue::run()
{
    std::vector<std::shared_ptr<ZTBuffer>> batch;
    std::vector<std::shared_ptr<IZTAsyncQueue>> listeners;
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(item_mutex_);
            // The running test sits under the lock too, so a stop that comes
            // after the loop test and before this wait is not slept through.
            const auto now = std::chrono::steady_clock::now();
            const bool due = !later_.empty() && later_.begin()->first <= now;
            if (pending_.empty() && !due && running_) {
                if (later_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, later_.begin()->first);
            }
            if (!running_)
                break;
            // The batch was cleared at the end of the last round, so the swap leaves pending_
            // empty without copying items under the lock.
            batch.swap(pending_);
            // What came due goes after what was posted before it.
            const auto end = later_.upper_bound(std::chrono::steady_clock::now());
            for (auto it = later_.begin(); it != end; ++it)
                batch.push_back(std::move(it->second));
            later_.erase(later_.begin(), end);
            // Happens after a spurious wake, or when a newly posted later item only changed how
            // long to sleep. The loop then works out the wait again.
            if (batch.empty())
                continue;
        }
        // One copy serves the whole batch: a listener added during on_item starts with the next
        // batch, and one removed still gets the rest of this one.
        listeners = listeners_.copy();
        for (const auto& item : batch) {
            if (!running_)
                break;
            for (const auto& listener : listeners)
                listener->on_item(item);
        }
        batch.clear();
        // Drops the references before the next wait, so a sleeping worker doesn't keep removed
        // listeners alive.
        listeners.clear();
    }
}
