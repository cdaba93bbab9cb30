#include "windows/gui_thread.h"

namespace windows_detail {

namespace {

gboolean run_once(gpointer data)
{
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
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_once, new std::function<void()>(std::move(work)), release);
}

}  // namespace windows_detail
