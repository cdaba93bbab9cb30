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

void ZTAsyncQueue::start()
{
    if (worker_.joinable())
        return;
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
            if (pending_.empty() && running_)
                wake_.wait(lock);
            if (!running_)
                break;
            if (pending_.empty())
                continue;
            batch.swap(pending_);
        }
        listeners = listeners_.copy();
        for (const auto& item : batch) {
            if (!running_)
                break;
            for (const auto& listener : listeners)
                listener->on_item(item);
        }
        batch.clear();
        listeners.clear();
    }
}
