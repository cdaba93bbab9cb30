// The keep-awake token: a window that shows a stream asks the display to
// stay awake while it does. Requests are counted: the first holder makes the
// one request to the session, the last release ends it.
#pragma once

#include <memory>
#include <mutex>

class ZTDisplay : public std::enable_shared_from_this<ZTDisplay> {
public:
    static std::shared_ptr<ZTDisplay> instance();
    virtual ~ZTDisplay() = default;

    // One more holder; the first asks the running application to inhibit
    // idling and suspending (logged and nothing else without one).
    void keep_awake();
    // One holder less; the last ends the request. Nothing without a holder.
    void allow_sleep();
    // How many hold the display awake now.
    unsigned holders();

private:
    ZTDisplay() = default;

    std::mutex mutex_;
    unsigned holders_ = 0;
    unsigned cookie_ = 0;
};
