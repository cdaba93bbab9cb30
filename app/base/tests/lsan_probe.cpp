// A program that LeakSanitizer checks at its exit, for test_leak_reports:
//   lsan_probe plain|libraries [plant]
// "libraries" brings GTK up with a window and plays a short GStreamer
// pipeline (enough to grow GLib's quark table past its first blocks);
// "plant" then leaks three blocks of our own: one from malloc, one from
// new[], one that GLib allocates for us (its stack, taken with the fast
// unwinder, shows no frame of ours).
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* volatile kept;

__attribute__((noinline)) void leak_from_malloc()
{
    kept = std::malloc(77);
    kept = nullptr;
}

__attribute__((noinline)) void leak_from_new()
{
    kept = new char[55];
    kept = nullptr;
}

__attribute__((noinline)) void leak_through_glib()
{
    kept = g_strdup_printf("%s", "fifteen bytes!");
    kept = nullptr;
}

bool run_libraries(int* argc, char*** argv)
{
    if (!gtk_init_check(argc, argv)) {
        std::fprintf(stderr, "lsan_probe: no display\n");
        return false;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("probe"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_entry_new(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("probe"), FALSE, FALSE, 0);
    gtk_widget_show_all(window);
    while (gtk_events_pending())
        gtk_main_iteration();
    gtk_widget_destroy(window);
    while (gtk_events_pending())
        gtk_main_iteration();

    gst_init(argc, argv);
    GstElement* pipeline = gst_parse_launch("videotestsrc num-buffers=3 ! videoconvert ! fakesink", nullptr);
    if (!pipeline) {
        std::fprintf(stderr, "lsan_probe: no pipeline\n");
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool played = GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!played)
        std::fprintf(stderr, "lsan_probe: the pipeline failed\n");
    return played;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "libraries") != 0)) {
        std::fprintf(stderr, "usage: lsan_probe plain|libraries [plant]\n");
        return 2;
    }
    const bool plant = argc > 2 && std::strcmp(argv[2], "plant") == 0;
    if (std::strcmp(argv[1], "libraries") == 0 && !run_libraries(&argc, &argv))
        return 3;
    if (plant) {
        leak_from_malloc();
        leak_from_new();
        leak_through_glib();
    }
    return 0;
}
