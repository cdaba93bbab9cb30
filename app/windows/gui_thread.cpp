#include "windows/gui_thread.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace windows_detail {

namespace {

gboolean run_once(gpointer data)
{
#if defined(__SANITIZE_THREAD__)
    // The work was made on the posting thread and reaches this one through
    // GLib's main-context lock, which the sanitizer cannot see (GLib is not
    // built with it): pair the hand-off here instead.
    __tsan_acquire(data);
#endif
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void release(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_default_context(std::function<void()> work)
{
    // An idle source, not g_main_context_invoke: invoke runs the work at
    // once in a thread that finds the context unowned, which a service
    // thread can between two main-loop iterations.
    //
    // Above GTK's layout and redraw: GLib runs only the highest ready
    // priority, and an animation (the video window's spinning connect
    // picture) whose frames take longer than the frame interval, as on a
    // busy machine, keeps the next frame ready at all times. A report at the
    // default idle priority then waits as long as the animation runs.
    auto* posted = new std::function<void()>(std::move(work));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(posted);
#endif
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_once, posted, release);
}

}  // namespace windows_detail
