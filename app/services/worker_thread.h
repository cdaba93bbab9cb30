// Ending a service's worker thread.
#pragma once

#include <system_error>
#include <thread>

// Joins the worker and leaves it empty; nothing to do when none runs. From
// the worker itself it throws std::system_error (resource deadlock would
// occur): a thread cannot wait for its own end.
inline void join_worker(std::thread& worker)
{
    if (!worker.joinable())
        return;
    if (worker.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    worker.join();
    worker = std::thread();
}
