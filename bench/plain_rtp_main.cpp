// The reference of the copies benchmark's first picture: a plain GStreamer
// program of the same kind, one H.264/RTP sender or receiver, started and
// waiting before the trigger as a running copy of the program is.
//
//   plain_rtp send HOST PORT     the display's screen (ximagesrc, 30/1),
//                                x264enc zerolatency/ultrafast, one key
//                                frame a second, RTP to HOST:PORT
//   plain_rtp receive PORT DELAY_MS
//                                RTP from PORT, avdec_h264, ximagesink in a
//                                window of its own: at once (0) or DELAY_MS
//                                after the arrival (the sink's time offset,
//                                as the program's playback delay)
//
// Lines on stdin: "go" builds the pipeline and plays it, "quit" ends. On
// stdout, each with the monotonic clock in microseconds (the steady clock
// of the copies' step stamps): "ready" once GStreamer is up, "playing"
// once the pipeline was set to play, then the receiver's "first_video"
// (the first buffer at the sink) and "first_drawn" (the push that handed
// it to the sink returned: drawn), the sender's "first_sent" (the first
// packet into the socket's element). An "error TEXT" line when the
// pipeline could not be made or failed.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

long long now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const char* what)
{
    std::printf("%s %lld\n", what, now_us());
    std::fflush(stdout);
}

GstPadProbeReturn first(GstPad*, GstPadProbeInfo*, gpointer what)
{
    say(static_cast<const char*>(what));
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn drawn(GstPad*, GstPadProbeInfo* info, gpointer)
{
    if (GST_PAD_PROBE_INFO_FLOW_RETURN(info) != GST_FLOW_OK)
        return GST_PAD_PROBE_OK;
    say("first_drawn");
    return GST_PAD_PROBE_REMOVE;
}

// At the first buffer into the sink: an idle probe on the pad pushing it
// runs once that push has returned.
GstPadProbeReturn watch_push(GstPad* pad, GstPadProbeInfo*, gpointer)
{
    say("first_video");
    if (GstPad* peer = gst_pad_get_peer(pad)) {
        gst_pad_add_probe(peer, GST_PAD_PROBE_TYPE_IDLE, drawn, nullptr, nullptr);
        gst_object_unref(peer);
    }
    return GST_PAD_PROBE_REMOVE;
}

void probe_sink(GstElement* pipeline, GstPadProbeCallback callback, gpointer data)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstPad* pad = sink ? gst_element_get_static_pad(sink, "sink") : nullptr;
    if (pad) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
        gst_object_unref(pad);
    }
    if (sink)
        gst_object_unref(sink);
}

// Errors from the streaming threads, said as they come.
GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::printf("error %s\n", error ? error->message : "?");
        std::fflush(stdout);
        if (error)
            g_error_free(error);
    }
    return GST_BUS_DROP;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    std::string description;
    if (mode == "send" && argc == 4)
        description = std::string("ximagesrc use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
                                  "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
                                  "rtph264pay config-interval=-1 ! udpsink name=out host=") +
                      argv[2] + " port=" + argv[3];
    else if (mode == "receive" && argc == 4)
        description = std::string("udpsrc port=") + argv[2] +
                      " caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! "
                      "rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! ximagesink name=out " +
                      (std::atoi(argv[3]) > 0 ? "sync=true ts-offset=" + std::to_string(std::atoll(argv[3]) * 1000000)
                                              : std::string("sync=false"));
    else {
        std::fprintf(stderr, "usage: plain_rtp send HOST PORT | plain_rtp receive PORT DELAY_MS\n");
        return 2;
    }
    say("ready");
    GstElement* pipeline = nullptr;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line != "go" || pipeline)
            continue;
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (!pipeline || error) {
            std::printf("error %s\n", error ? error->message : "no pipeline");
            std::fflush(stdout);
            if (error)
                g_error_free(error);
            continue;
        }
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, on_message, nullptr, nullptr);
        gst_object_unref(bus);
        if (mode == "send")
            probe_sink(pipeline, first, const_cast<char*>("first_sent"));
        else
            probe_sink(pipeline, watch_push, nullptr);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            std::printf("error the pipeline did not play\n");
            std::fflush(stdout);
            continue;
        }
        say("playing");
    }
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    return 0;
}
