#include "avatar/avatar_decoder.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "avatar/avatar.h"
#include "avatar/avatar_header.h"

namespace {

// What identifies a picture's bytes.
size_t key_of(const std::vector<uint8_t>& bytes)
{
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

size_t bytes_of(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    return picture ? size_t(picture->get_rowstride()) * size_t(picture->get_height()) : 0;
}

}  // namespace

// The worker's side: the waiting bytes, one entry a peer, in the order the
// peers asked. Shared with the thread and with the hand-overs posted to the
// main loop, which find no owner once it stopped.
struct AvatarDecoder::Worker {
    struct Job {
        std::vector<uint8_t> bytes;
        size_t key = 0;
        uint64_t epoch = 0;
    };

    Decode decode;
    AvatarDecoder* owner = nullptr;  // GUI thread only
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ZTRawName> order;
    std::map<ZTRawName, Job> jobs;
    bool stopping = false;
    std::thread thread;

    void run(const std::shared_ptr<Worker>& self);
    void hand_over(const std::shared_ptr<Worker>& self, const ZTRawName& node, const Job& job,
                   Glib::RefPtr<Gdk::Pixbuf> picture);
};

void AvatarDecoder::Worker::run(const std::shared_ptr<Worker>& self)
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !order.empty(); });
        if (stopping)
            return;
        const ZTRawName node = order.front();
        order.pop_front();
        const auto found = jobs.find(node);
        if (found == jobs.end())
            continue;
        Job job = std::move(found->second);
        jobs.erase(found);
        lock.unlock();
        Glib::RefPtr<Gdk::Pixbuf> picture = decode(job.bytes);
        hand_over(self, node, job, std::move(picture));
        lock.lock();
    }
}

void AvatarDecoder::Worker::hand_over(const std::shared_ptr<Worker>& self, const ZTRawName& node, const Job& job,
                                      Glib::RefPtr<Gdk::Pixbuf> picture)
{
    struct Finished {
        std::weak_ptr<Worker> worker;
        ZTRawName node;
        uint64_t epoch;
        size_t key;
        Glib::RefPtr<Gdk::Pixbuf> picture;
    };
    // An idle source, not g_main_context_invoke, which would run it here
    // when it finds the context unowned. At the default priority, with
    // input: a flood of pictures waits behind the user's clicks, and an
    // animation's frames do not hold the pictures back for good.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* done = static_cast<Finished*>(data);
            if (const auto worker = done->worker.lock(); worker && worker->owner)
                worker->owner->finished(done->node, done->epoch, done->key, done->picture);
            return G_SOURCE_REMOVE;
        },
        new Finished{self, node, job.epoch, job.key, std::move(picture)},
        [](gpointer data) { delete static_cast<Finished*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

AvatarDecoder& AvatarDecoder::instance()
{
    // Never destroyed: the program stops it before it returns, and a
    // hand-over still queued in the main loop finds it stopped.
    static AvatarDecoder* const one = new AvatarDecoder();
    return *one;
}

AvatarDecoder::AvatarDecoder()
    : AvatarDecoder([](const std::vector<uint8_t>& bytes) { return decode_avatar_picture(bytes.data(), bytes.size()); })
{
}

AvatarDecoder::AvatarDecoder(Decode decode) : worker_(std::make_shared<Worker>())
{
    worker_->decode = std::move(decode);
    worker_->owner = this;
}

AvatarDecoder::~AvatarDecoder()
{
    stop();
}

void AvatarDecoder::stop()
{
    worker_->owner = nullptr;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
        worker_->order.clear();
        worker_->jobs.clear();
    }
    worker_->wake.notify_all();
    if (worker_->thread.joinable())
        worker_->thread.join();
    peers_.clear();
    kept_bytes_ = 0;
}

AvatarDecoder::Answer AvatarDecoder::picture(const ZTRawName& node, const std::vector<uint8_t>& bytes)
{
    const size_t key = key_of(bytes);
    // No picture, or one refused from its header: nothing to decode, and a
    // picture the peer sent before it, still being decoded, is not told.
    if (bytes.empty() || !avatar_header_decodable(read_avatar_header(bytes.data(), bytes.size()))) {
        if (const auto known = peers_.find(node); known != peers_.end())
            known->second.newest_key = key;
        return {true, {}};
    }
    if (!worker_->owner)
        return {};
    const auto [at, first] = peers_.try_emplace(node);
    Peer& peer = at->second;
    if (first)
        peer.epoch = ++epochs_;
    peer.used = ++uses_;
    peer.newest_key = key;
    if (peer.decoded && peer.decoded_key == key)
        return {true, peer.picture};
    if (peer.asked && peer.asked_key == key)
        return {};
    peer.asked = true;
    peer.asked_key = key;
    {
        std::lock_guard lock(worker_->mutex);
        auto [job, fresh] = worker_->jobs.try_emplace(node);
        // Newer bytes take the place of those still waiting, in line where
        // the peer stood.
        job->second = Worker::Job{bytes, key, peer.epoch};
        if (fresh)
            worker_->order.push_back(node);
        if (!worker_->thread.joinable())
            worker_->thread = std::thread([worker = worker_] { worker->run(worker); });
    }
    worker_->wake.notify_one();
    return {};
}

void AvatarDecoder::forget(const ZTRawName& node)
{
    const auto found = peers_.find(node);
    if (found == peers_.end())
        return;
    kept_bytes_ -= bytes_of(found->second.picture);
    peers_.erase(found);
    // Its place in line is skipped when its turn comes.
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.erase(node);
}

size_t AvatarDecoder::waiting() const
{
    std::lock_guard lock(worker_->mutex);
    return worker_->jobs.size();
}

void AvatarDecoder::finished(const ZTRawName& node, uint64_t epoch, size_t key,
                             const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    const auto found = peers_.find(node);
    // Gone, or gone and back since it was asked.
    if (found == peers_.end() || found->second.epoch != epoch)
        return;
    Peer& peer = found->second;
    if (peer.asked && peer.asked_key == key) {
        peer.asked = false;
        // Asked again while it was decoded: once is enough.
        std::lock_guard lock(worker_->mutex);
        if (const auto job = worker_->jobs.find(node); job != worker_->jobs.end() && job->second.key == key)
            worker_->jobs.erase(job);
    }
    // Older than what the peer was last asked for, which is drawn already
    // or comes next: not drawn over it.
    if (key != peer.newest_key)
        return;
    kept_bytes_ -= bytes_of(peer.picture);
    peer.picture = picture;
    peer.decoded = true;
    peer.decoded_key = key;
    peer.used = ++uses_;
    kept_bytes_ += bytes_of(picture);
    keep_within_budget(node);
    decoded_.emit(node, picture);
}

void AvatarDecoder::keep_within_budget(const ZTRawName& kept)
{
    while (kept_bytes_ > decoded_avatars_budget) {
        Peer* oldest = nullptr;
        for (auto& [node, peer] : peers_)
            if (node != kept && peer.picture && (!oldest || peer.used < oldest->used))
                oldest = &peer;
        if (!oldest)
            return;
        kept_bytes_ -= bytes_of(oldest->picture);
        oldest->picture.reset();
        oldest->decoded = false;
    }
}
