// The object layer's message unit and its worker queues.
//
// `ZTBuffer` carries one core event, one command of the daemon client, or a
// plain byte value (a node field, an avatar). `ZTAsyncQueue` owns a worker
// thread that hands posted buffers, in batches and in posting order (a
// buffer posted for later: in the order it comes due), to its
// `IZTAsyncQueue` listeners. `ZTInitializer` is the run-once base of the
// process-wide services.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "services/listener_list.h"

class ZTBuffer {
public:
    // Source zero, code 0, subtype 0, empty payload.
    ZTBuffer() = default;
    // Copies the 32 source bytes (zero for a null source) and size bytes of
    // data; nothing is read when size is 0.
    ZTBuffer(const uint8_t* source, int32_t code, int32_t subtype, const void* data, size_t size);
    // A plain byte value: source zero, code and subtype 0.
    explicit ZTBuffer(const std::vector<uint8_t>& bytes);
    ZTBuffer(const ZTBuffer&) = default;
    ZTBuffer& operator=(const ZTBuffer&) = default;
    virtual ~ZTBuffer() = default;

    std::array<uint8_t, 32> source{}; // raw name of the core object that sent it
    int32_t code = 0;                 // event code, or 1 stop / 2 start in the daemon client's queue
    int32_t subtype = 0;              // the core message's subtype
    std::vector<uint8_t> payload;     // the message bytes
};

// Run-once base: exactly one `initialize()` in the object's life answers
// true. Overrides start with the same exchange and do their one-time work
// only on that first call.
class ZTInitializer {
public:
    virtual ~ZTInitializer() = default;
    virtual bool initialize() { return flag_.exchange(1) == 0; }

private:
    std::atomic<int32_t> flag_{0};
};

class IZTAsyncQueue {
public:
    virtual ~IZTAsyncQueue() = default;
    // Runs on the queue's worker thread with no lock of the queue held: it
    // may post, subscribe and unsubscribe, but never stop the queue.
    virtual void on_item(std::shared_ptr<ZTBuffer> item) = 0;
};

// Calling order of an owner: construct, subscribe, start, post..., stop,
// unsubscribe, destroy. Items posted while no worker runs wait for the next
// `start`.
class ZTAsyncQueue {
public:
    ZTAsyncQueue() = default;
    ZTAsyncQueue(const ZTAsyncQueue&) = delete;
    ZTAsyncQueue& operator=(const ZTAsyncQueue&) = delete;
    // Stops the worker when the owner has not (a queue destroyed on its own
    // worker thread lets the thread end by itself).
    virtual ~ZTAsyncQueue();

    // Appends the listener; the same listener may stand more than once.
    void subscribe(std::shared_ptr<IZTAsyncQueue> listener);
    // Removes the first entry of that pointer; nothing when absent.
    void unsubscribe(const std::shared_ptr<IZTAsyncQueue>& listener);
    // Any thread.
    void post(std::shared_ptr<ZTBuffer> item);
    // Any thread: the item is handed on once delay has passed (on the
    // steady clock), after what was posted before it came due.
    void post_after(std::shared_ptr<ZTBuffer> item, std::chrono::milliseconds delay);
    // Launches the worker; nothing when one exists already.
    void start();
    // Ends the worker and joins it: a running `on_item` finishes, the rest of
    // its batch is dropped, items not yet taken (also those not yet due)
    // stay for the next `start`.
    // On the worker thread itself: std::system_error
    // (resource_deadlock_would_occur). A second stop returns at once.
    void stop();
    // False once a stop has begun, until the next start.
    bool is_running() const { return running_; }

private:
    void run();

    std::vector<std::shared_ptr<ZTBuffer>> pending_;
    // Items posted for later, by the time they come due.
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<ZTBuffer>> later_;
    ZTListenerList<IZTAsyncQueue> listeners_;
    std::thread worker_;
    std::mutex item_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> running_{false};
};
