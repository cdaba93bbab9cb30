// The event receiver: carries the core's events into the object layer. A
// subscriber on the event topic copies each event into a shared `ZTBuffer`
// and posts it to the receiver's own queue, whose worker hands it to the
// `IZTDeamProcessing` listeners (the notification centre). Events posted
// before the first `instance()` and after `finalize` reach no listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/event_queue.h"
#include "services/listener_list.h"

struct netqueue_entry;

class IZTDeamProcessing {
public:
    virtual ~IZTDeamProcessing() = default;
    // On the receiver's worker thread, one event after another in arrival
    // order, with no lock held.
    virtual void on_event(int32_t code, const std::vector<uint8_t>& payload) = 0;
};

class ZTDeamProcessing : public IZTAsyncQueue, public ZTInitializer,
                         public std::enable_shared_from_this<ZTDeamProcessing> {
public:
    // Created, started and subscribed on the first call.
    static std::shared_ptr<ZTDeamProcessing> instance();

    bool initialize() override;
    void on_item(std::shared_ptr<ZTBuffer> item) override;

    // An event of the listeners' own (code and payload), handed to them
    // on the worker thread once delay has passed, in order with the core's.
    void post_later(int32_t code, const std::vector<uint8_t>& payload, std::chrono::milliseconds delay);

    void add_listener(std::shared_ptr<IZTDeamProcessing> listener);
    void remove_listener(const std::shared_ptr<IZTDeamProcessing>& listener);

    // Unsubscribes from the event topic (when subscribed), stops the queue
    // and leaves it.
    void finalize();

    // The topic callback (words[0] = the receiver): copies and posts.
    static int on_framework_event(const netqueue_entry* entry, void** words);

    uint64_t subscription() const { return subscription_; }

private:
    ZTDeamProcessing() = default;

    ZTAsyncQueue queue_;
    uint64_t subscription_ = 0;
    ZTListenerList<IZTDeamProcessing> listeners_;
};
