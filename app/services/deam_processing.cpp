/*
 * Brings two sources of items onto one queue: the topic callback copies framework events into it,
 * and post_later adds delayed ones, so on_item treats both alike. Each instance() call runs
 * initialize(), whose base-class answer decides whether queue and topic get connected. finalize()
 * undoes those steps in reverse order, topic first.
 */
#include "services/deam_processing.h"

#include "runtime/netqueue.h"
#include "runtime/nettopic.h"

namespace {

netxid event_topic()
{
    netxid topic{};
    netxid_from_str(&topic, NETTOPIC_EVENT);
    return topic;
}

} // namespace

std::shared_ptr<ZTDeamProcessing> ZTDeamProcessing::instance()
{
    static std::shared_ptr<ZTDeamProcessing> holder(new ZTDeamProcessing());
    auto self = holder->shared_from_this();
    self->initialize();
    return self;
}

bool ZTDeamProcessing::initialize()
{
    if (!ZTInitializer::initialize())
        return false;
    // The queue has its subscriber and is started before the topic subscription exists, so an
    // event that arrives at once already has somewhere to go.
    queue_.subscribe(shared_from_this());
    queue_.start();
    const netxid topic = event_topic();
    const netcallback_spec spec = netcallback_make(&ZTDeamProcessing::on_framework_event, this);
    subscription_ = nettopic_subscribe(&topic, &spec);
    return true;
}

int ZTDeamProcessing::on_framework_event(const netqueue_entry* entry, void** words)
{
    auto* self = static_cast<ZTDeamProcessing*>(words[0]);
    self->queue_.post(std::make_shared<ZTBuffer>(entry->sender.raw, static_cast<int32_t>(entry->type),
                                                 static_cast<int32_t>(entry->subtype), entry->payload,
                                                 static_cast<size_t>(entry->length)));
    return 0;
}

void ZTDeamProcessing::post_later(int32_t code, const std::vector<uint8_t>& payload, std::chrono::milliseconds delay)
{
    // The sender is null and the subtype 0; on_item passes on neither.
    queue_.post_after(std::make_shared<ZTBuffer>(nullptr, code, 0, payload.data(), payload.size()), delay);
}

void ZTDeamProcessing::on_item(std::shared_ptr<ZTBuffer> item)
{
    // The loop walks what copy() returned, so a listener may add or remove listeners from within
    // on_event.
    for (const auto& listener : listeners_.copy())
        listener->on_event(item->code, item->payload);
}

void ZTDeamProcessing::add_listener(std::shared_ptr<IZTDeamProcessing> listener)
{
    listeners_.add(std::move(listener));
}

void ZTDeamProcessing::remove_listener(const std::shared_ptr<IZTDeamProcessing>& listener)
{
    listeners_.remove(listener);
}

void ZTDeamProcessing::finalize()
{
    // Zero means not subscribed; resetting it makes a second call skip the topic.
    if (subscription_) {
        const netxid topic = event_topic();
        nettopic_unsubscribe(&topic, subscription_);
        subscription_ = 0;
    }
    queue_.stop();
    queue_.unsubscribe(shared_from_this());
}
