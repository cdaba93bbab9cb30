// The daemon client: the application's handle on the core. Its first use
// brings the core up (daemon host with the runtime, both topics, the daemon
// context) before the GTK loop runs. Afterwards it turns start and stop
// requests into the service-control commands 0xA000 to 0xA003, runs them one
// after the other on its own worker thread, and tells its `IZTDeam`
// listeners where the core stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "services/event_queue.h"
#include "services/listener_list.h"
#include "services/runtime_config.h"

struct deam_services_config;

// Where the core stands. Called on the thread that causes the change (the
// first `instance()` caller, the daemon worker, the application's shutdown).
class IZTDeam {
public:
    virtual ~IZTDeam() = default;
    virtual void initializing() {}
    virtual void initialized() {}
    virtual void stopping() {}
    virtual void stopped() {}
    virtual void starting() {}
    virtual void started() {}
    virtual void terminating() {}
    virtual void terminated() {}
};

// Commands of the daemon client's own queue.
enum ZTDeamCommand : int32_t { deam_command_none = 0, deam_command_stop = 1, deam_command_start = 2 };

// How long the worker waits for the core to take a start command (a new
// identity makes an RSA key first) before it gives up on that start and
// queues a stop behind it (the core may take the start later); the
// going-online command that follows a start gets as long. A stop also ends
// services that were started but never went online.
constexpr uint64_t deam_start_wait_ms = 30000;

// For tests only: the start's wait becomes ms (0 restores
// deam_start_wait_ms), so a test of a core that never takes the start
// command does not wait half a minute. Applies to starts that begin later.
void deam_client_set_start_wait_for_test(uint64_t ms);

class ZTDeam : public IZTAsyncQueue, public ZTInitializer, public std::enable_shared_from_this<ZTDeam> {
public:
    // Created and brought up on the first call (the GUI thread, before the
    // main loop); std::bad_weak_ptr after it was destroyed at exit.
    static std::shared_ptr<ZTDeam> instance();

    bool initialize() override;
    void on_item(std::shared_ptr<ZTBuffer> item) override;

    // 0; -1 when a daemon context exists already or a step fails (what was
    // made is undone, `initialized` is not raised).
    int bring_up_framework();

    // 2 starts, 1 stops, 1 then 2 restarts after a change of ZTConfig. A
    // start takes a copy of ZTConfig now, on the caller's thread, and the
    // worker builds from the copy. 0 (also when command repeats the last
    // one: nothing is posted); -1 for any other value.
    int post_command(int command);

    // Builds the start record from config and starts the services. The
    // handle of the delivered 0xA001 when they reached the started state,
    // else 0. On the worker thread.
    int64_t start_framework(const ZTConfig& config);

    // The number of the start the core is in (counted from 1, raised just
    // before `started` is told), 0 from `stopping` on. A listener added
    // after a start was told compares it with the start it last handled.
    uint64_t current_start() const { return current_start_.load(); }

    void add_listener(std::shared_ptr<IZTDeam> listener);
    void remove_listener(const std::shared_ptr<IZTDeam>& listener);

    void notify_initializing();
    void notify_initialized();
    void notify_stopping();
    void notify_stopped();
    void notify_starting();
    void notify_started();
    void notify_terminating();
    void notify_terminated();

    // Tears the core down at the end of the process.
    void finalize();

    // The application's shutdown stops the worker itself and clears the
    // command state.
    ZTAsyncQueue& queue() { return queue_; }
    int32_t command_state = deam_command_none;

private:
    ZTDeam() = default;
    template <class Slot> void notify(Slot slot);

    ZTAsyncQueue queue_;
    ZTListenerList<IZTDeam> listeners_;
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> current_start_{0};
};

// The named value store's pipeline choices, the twelve of ZTConfig.
void apply_pipe_settings(const ZTConfig& config);

// The screen-share portal's restore token discovery holds now: the one the
// last grant gave, else the one the start handed it; empty when none.
std::string screencast_token_now();

// The 4456-byte start record of a configuration (zero where nothing is
// written).
void build_start_record(const ZTConfig& config, deam_services_config* record);

// The text of a binder direction: "direction.outgoing.value" (1),
// "direction.incoming.value" (2), "direction.bidirectional.value" (3),
// "direction.none.value" (any other).
std::string binder_direction_text(int32_t direction);
