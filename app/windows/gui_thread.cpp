#include "windows/gui_thread.h"

#include "window/window_factory.h"

namespace windows_detail {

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
    window_factory_detail::post_to_main_context(std::move(work), G_PRIORITY_HIGH_IDLE);
}

}  // namespace windows_detail
