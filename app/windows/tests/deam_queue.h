// What the tests of windows that restart the core share: a recorder that
// takes the daemon client's stop and start requests in place of the core,
// and a configuration folder of the process's own for the stored files.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/deam_client.h"
#include "services/tests/core_rig.h"

namespace deam_test {

using namespace std::chrono_literals;

// What the daemon client's queue was handed, in order: 1 stop, 2 start.
class QueueRecorder : public IZTAsyncQueue {
public:
    void on_item(std::shared_ptr<ZTBuffer> item) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            codes_.push_back(item->code);
        }
        cv_.notify_all();
    }
    // Every item posted so far, once a marker posted behind them came
    // through (the queue keeps their order); empty at the deadline.
    std::vector<int32_t> drained(ZTAsyncQueue& queue)
    {
        queue.post(std::make_shared<ZTBuffer>(nullptr, marker, 0, nullptr, 0));
        std::vector<int32_t> out;
        if (!core_rig::wait_until(mutex_, cv_, [&] { return !codes_.empty() && codes_.back() == marker; }, 60s))
            return {};
        codes_.pop_back();
        out.swap(codes_);
        return out;
    }

private:
    static constexpr int32_t marker = 0x7E57;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int32_t> codes_;
};

// The daemon client with its queue handed to a recorder while this lives;
// its last command is a start, as after the program's start-up.
class RecordedDeam {
public:
    RecordedDeam() : deam(ZTDeam::instance())
    {
        deam->queue().unsubscribe(deam);
        deam->queue().subscribe(queue);
        deam->command_state = deam_command_start;
    }
    ~RecordedDeam()
    {
        deam->queue().unsubscribe(queue);
        deam->queue().subscribe(deam);
    }
    RecordedDeam(const RecordedDeam&) = delete;
    RecordedDeam& operator=(const RecordedDeam&) = delete;

    // The stop (1) and start (2) requests posted since the last call.
    std::vector<int32_t> requests() { return queue->drained(deam->queue()); }

    const std::shared_ptr<ZTDeam> deam;
    const std::shared_ptr<QueueRecorder> queue = std::make_shared<QueueRecorder>();
};

// The configuration folder of this process (GLib reads XDG_CONFIG_HOME
// once), removed when the process ends; empty when none could be made.
inline const std::string& config_home()
{
    struct Folder {
        Folder()
        {
            char pattern[] = "/tmp/velmora-windows-config-XXXXXX";
            if (const char* made = mkdtemp(pattern))
                path = made;
        }
        ~Folder()
        {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace deam_test
