// Moving content on a real X screen for the mirror benchmark: a thread that
// paints the root window of a display 60 times a second (or at another
// period) with lines of text scrolling over all of it below the corner, and
// the time of each painting as frame stamp blocks (frame_stamp.h's layout,
// white and black) in the top left corner. Whatever captures the screen
// carries the stamp to the viewer's sink, where frame_stamp.h reads it back.
//
// A capture polls the screen on a clock of its own. Painted at the
// capture's own rate, the stamp each grab finds is as old as the phase
// between the two clocks: a constant of up to a period that changes from
// one run to the next and shows in every latency read from the stamps.
// Painted at a period a little off, the phase drifts through all its values
// within a second or so, and a run's latencies take each age alike, as the
// changes of a user's screen come at any time.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "frame_stamp.h"

namespace screenpaint {

class painter {
public:
    // Starts painting the display (DISPLAY when null) every `period`; false
    // when it cannot be opened.
    bool start(const char* display_name = nullptr, std::chrono::microseconds period = std::chrono::microseconds(16667))
    {
        period_ = period;
        display_ = XOpenDisplay(display_name);
        if (!display_)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~painter()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (display_)
            XCloseDisplay(display_);
    }

private:
    static constexpr unsigned STAMP_WIDTH = framestamp::PER_ROW * framestamp::BLOCK;
    static constexpr unsigned STAMP_HEIGHT =
        (framestamp::BITS + framestamp::PER_ROW - 1) / framestamp::PER_ROW * framestamp::BLOCK;

    void run()
    {
        Display* d = display_;
        const int screen = DefaultScreen(d);
        const Window root = RootWindow(d, screen);
        const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
        GC gc = XCreateGC(d, root, 0, nullptr);
        XSetGraphicsExposures(d, gc, False); // no NoExpose event for each copy
        const Pixmap stamp = XCreatePixmap(d, root, STAMP_WIDTH, STAMP_HEIGHT, static_cast<unsigned>(DefaultDepth(d, screen)));
        XFontStruct* font = XLoadQueryFont(d, "fixed");
        if (font)
            XSetFont(d, gc, font->fid);
        const unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
        const int top = 2 * framestamp::BLOCK + 16, line = 18;
        const char* words = "The quick brown fox jumps over the lazy dog while the screen mirror carries it along "
                            "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz ";
        const std::string text = std::string(words) + words + words;
        auto next = std::chrono::steady_clock::now();
        for (uint64_t frame = 0; !stop_; ++frame) {
            // The text scrolls up 3 pixels a frame.
            XSetForeground(d, gc, white);
            XFillRectangle(d, root, gc, 0, top, static_cast<unsigned>(width), static_cast<unsigned>(height - top));
            XSetForeground(d, gc, black);
            const int shift = static_cast<int>((frame * 3) % line);
            const uint64_t first = frame * 3 / line;
            for (int y = top + line - shift, i = 0; y < height; y += line, ++i) {
                const size_t from = static_cast<size_t>((first + static_cast<uint64_t>(i)) * 7 % 80);
                XDrawString(d, root, gc, 4, y, text.c_str() + from, static_cast<int>(std::min<size_t>(300, text.size() - from)));
            }
            // The stamp is drawn aside and copied in one request: a grab
            // between two of its blocks would find half of one.
            const uint64_t v = framestamp::bits_of(framestamp::now_us());
            for (int bit = 0; bit < framestamp::BITS; ++bit) {
                const bool one = (v >> (framestamp::BITS - 1 - bit)) & 1;
                XSetForeground(d, gc, one ? white : black);
                XFillRectangle(d, stamp, gc, (bit % framestamp::PER_ROW) * framestamp::BLOCK,
                               (bit / framestamp::PER_ROW) * framestamp::BLOCK, framestamp::BLOCK, framestamp::BLOCK);
            }
            XCopyArea(d, stamp, root, gc, 0, 0, STAMP_WIDTH, STAMP_HEIGHT, 0, 0);
            XSync(d, False);
            next += period_;
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now;
            std::this_thread::sleep_until(next);
        }
        if (font)
            XFreeFont(d, font);
        XFreePixmap(d, stamp);
        XFreeGC(d, gc);
    }

    Display* display_ = nullptr;
    std::chrono::microseconds period_{16667};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace screenpaint
