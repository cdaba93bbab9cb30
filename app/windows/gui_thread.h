// How a window's listener override hands a report to the GUI thread: it
// copies the arguments into the work, posts it, and returns at once. The
// work runs in GLib's default main context (the GUI thread's), later and
// never in the caller's thread, with the window held for the call; when the
// window is gone by then, it does not run.
//
// Thread: post_to_gui may be called from any thread.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <utility>

namespace windows_detail {
// Queues work on the default main context; thread-safe.
void post_to_default_context(std::function<void()> work);
}  // namespace windows_detail

template <class Window, class Work>
void post_to_gui(std::weak_ptr<Window> window, Work&& work)
{
    windows_detail::post_to_default_context(
        [window = std::move(window), work = std::forward<Work>(work)]() mutable {
            if (const auto held = window.lock())
                work(*held);
        });
}
