// The listeners of a service: added and removed from any thread, and handed
// out as a copy so that they are called without the lock held.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

template <class Listener> class ZTListenerList
{
public:
    // Appends the listener; the same listener may stand more than once.
    void add(std::shared_ptr<Listener> listener)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.push_back(std::move(listener));
    }

    // Removes the first place the listener stands in, if any.
    void remove(const std::shared_ptr<Listener>& listener)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(listeners_.begin(), listeners_.end(), listener);
        if (it != listeners_.end())
            listeners_.erase(it);
    }

    std::vector<std::shared_ptr<Listener>> copy()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return listeners_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};
