// links: shell jpeg
// Drawing avatars, beside the least such a picture can cost:
// - pixbuf_from_initials at 180 and 512 (fill, the font size search, one
//   layout shown, the copy to a pixbuf);
// - render_round_avatar of a peer's 480 x 480 JPEG: decoded and scaled by
//   pixbuf_from_picture, then cut round on its ring;
// - the reference at each size: one cairo paint of the surface and one Pango
//   layout of two letters at a fixed size, shown once;
// - hostile pictures (avatar/tests/picture_bombs.h, the fuzz corpus's
//   bombs and the costliest pictures still taken), each through
//   decode_avatar_picture: the worst decode of the set per iteration in
//   processor time of the thread (a busy machine stretches the wall time,
//   not the work), the picture named in the label; beside it, the decode of a copy's own
//   480 x 480 JPEG, and the scan bomb's first scans handed straight to the
//   JPEG loader as before the check (its cost per scan);
// - the costliest hostile picture that passes the check (of the JPEGs
//   above, the tall and narrow ones of avatar/tests/data among them)
//   beside an ordinary camera picture (progressive, 1024 x 1024, colour at
//   4:2:0, the ten scans of libjpeg's progression, made by libjpeg), both through
//   decode_avatar_picture: each picture's cheapest decode of the run in
//   processor time of the thread, and their ratio.
// Needs no display.
#include <benchmark/benchmark.h>

#include <cairomm/surface.h>
#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <pangomm/init.h>

#include <gdkmm/pixbufloader.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio> and <cstddef>, which it needs

#include "avatar/avatar.h"
#include "avatar/tests/picture_bombs.h"

namespace {

void init_wrappers()
{
    static const bool done = [] {
        Glib::init();
        Pango::init();
        Gdk::wrap_init();
        return true;
    }();
    (void)done;
}

// A 480 x 480 JPEG with detail in it (a gradient crossed by stripes), as a
// camera picture would be.
std::vector<uint8_t> peer_jpeg()
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 480, 480);
    for (int y = 0; y < 480; ++y) {
        guint8* row = picture->get_pixels() + y * picture->get_rowstride();
        for (int x = 0; x < 480; ++x) {
            row[x * 3] = uint8_t(x / 2);
            row[x * 3 + 1] = uint8_t(y / 2);
            row[x * 3 + 2] = ((x / 8 + y / 8) % 2) ? 0xe0 : 0x20;
        }
    }
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, "jpeg", {"quality"}, {"90"});
    std::vector<uint8_t> bytes(data, data + size);
    g_free(data);
    return bytes;
}

// An ordinary camera picture: 1024 x 1024 of smooth shapes and some noise,
// colour at 4:2:0, progressive with libjpeg's ten scans, quality 85.
std::vector<uint8_t> camera_jpeg()
{
    constexpr int side = 1024;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &memory, &size);
    info.image_width = side;
    info.image_height = side;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(side * 3);
    uint32_t seed = 1;
    while (info.next_scanline < info.image_height) {
        const int y = int(info.next_scanline);
        for (int x = 0; x < side; ++x)
            for (int k = 0; k < 3; ++k) {
                seed = seed * 1103515245u + 12345u;
                const double v = 128 + 60 * std::sin(x * 0.02 * (k + 1)) + 50 * std::cos(y * 0.031 * (k + 2)) +
                                 double((seed >> 16) % 24);
                row[size_t(x * 3 + k)] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> bytes(memory, memory + size);
    std::free(memory);
    return bytes;
}

void BM_pixbuf_from_initials(benchmark::State& state)
{
    init_wrappers();
    const int side = int(state.range(0));
    for (auto _ : state) {
        auto picture = pixbuf_from_initials("AB", 0xff3c992e, side, side);
        if (!picture) {
            state.SkipWithError("no picture");
            return;
        }
        benchmark::DoNotOptimize(picture->get_pixels());
    }
}
BENCHMARK(BM_pixbuf_from_initials)->Arg(180)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_render_round_avatar_of_jpeg(benchmark::State& state)
{
    init_wrappers();
    const std::vector<uint8_t> jpeg = peer_jpeg();
    for (auto _ : state) {
        auto picture = pixbuf_from_picture(jpeg.data(), jpeg.size(), 480, 480);
        auto round = render_round_avatar(picture, 0xff008cd0);
        if (!round || round->get_width() != 504) {
            state.SkipWithError("no round avatar");
            return;
        }
        benchmark::DoNotOptimize(round->get_pixels());
    }
}
BENCHMARK(BM_render_round_avatar_of_jpeg)->Unit(benchmark::kMicrosecond);

// One paint and one layout on a fresh surface of the size: the floor.
void BM_reference_paint_and_layout(benchmark::State& state)
{
    init_wrappers();
    const int side = int(state.range(0));
    for (auto _ : state) {
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
        auto context = Cairo::Context::create(surface);
        context->set_source_rgb(0.23, 0.6, 0.18);
        context->paint();
        auto layout = Pango::Layout::create(context);
        layout->set_text("AB");
        layout->set_font_description(Pango::FontDescription("Helvetica Bold " + std::to_string(side * 3 / 10)));
        context->set_source_rgb(1, 1, 1);
        context->move_to(side / 4, side / 4);
        layout->show_in_cairo_context(context);
        surface->flush();
        benchmark::DoNotOptimize(surface->get_data());
    }
}
BENCHMARK(BM_reference_paint_and_layout)->Arg(180)->Arg(480)->Arg(512)->Unit(benchmark::kMicrosecond);

// Processor time of the calling thread, in milliseconds.
double thread_milliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Every hostile picture decoded once per iteration; the iteration's time is
// its worst single decode.
void BM_worst_decode_of_hostile_pictures(benchmark::State& state)
{
    init_wrappers();
    const auto bombs = picture_bombs::all_picture_bombs();
    double worst_ms = 0;
    std::string worst_name;
    for (auto _ : state) {
        double iteration_worst = 0;
        for (const auto& bomb : bombs) {
            const double start = thread_milliseconds();
            auto picture = decode_avatar_picture(bomb.data.data(), bomb.data.size());
            const double spent = thread_milliseconds() - start;
            if (bool(picture) == bomb.refused) {
                state.SkipWithError(("not as the check says: " + bomb.name).c_str());
                return;
            }
            if (spent > iteration_worst)
                iteration_worst = spent;
            if (spent > worst_ms) {
                worst_ms = spent;
                worst_name = bomb.name;
            }
        }
        state.SetIterationTime(iteration_worst / 1000);
    }
    state.SetLabel("slowest: " + worst_name);
    state.counters["pictures"] = double(bombs.size());
}
BENCHMARK(BM_worst_decode_of_hostile_pictures)->Unit(benchmark::kMillisecond)->UseManualTime();

// The pictures that pass the check against the camera picture, each
// decoded five times in a row per iteration; per picture the cheapest
// decode of the run (the least a busy machine adds). In a row, each
// picture finds the allocator as its own last decode left it: where fresh
// memory is dear (a virtual machine that faults every new page in), a
// picture that needs more than the allocator keeps pays for it every
// time, the camera picture too. The iteration's time is the camera
// picture's; "ratio" is the costliest passing picture's against it, which
// the check keeps under 1.5.
void BM_worst_passing_beside_camera_picture(benchmark::State& state)
{
    init_wrappers();
    std::vector<picture_bombs::picture_bomb> pictures{{"camera picture", camera_jpeg(), false}};
    for (auto& bomb : picture_bombs::all_picture_bombs())
        if (bomb.name.ends_with(".jpg") &&
            avatar_header_decodable(read_avatar_header(bomb.data.data(), bomb.data.size())))
            pictures.push_back(std::move(bomb));
    std::vector<double> cheapest(pictures.size(), 1e9);
    for (auto _ : state) {
        double camera_ms = 0;
        for (size_t i = 0; i < pictures.size(); ++i)
            for (int round = 0; round < 5; ++round) {
                const double start = thread_milliseconds();
                auto picture = decode_avatar_picture(pictures[i].data.data(), pictures[i].data.size());
                const double spent = thread_milliseconds() - start;
                if (!picture) {
                    state.SkipWithError(("not decoded: " + pictures[i].name).c_str());
                    return;
                }
                cheapest[i] = std::min(cheapest[i], spent);
                if (i == 0)
                    camera_ms = round == 0 ? spent : std::min(camera_ms, spent);
            }
        state.SetIterationTime(camera_ms / 1000);
    }
    size_t worst = 1;
    for (size_t i = 1; i < pictures.size(); ++i)
        if (cheapest[i] > cheapest[worst])
            worst = i;
    state.SetLabel("costliest passing: " + pictures[worst].name);
    state.counters["camera_ms"] = cheapest[0];
    state.counters["worst_ms"] = cheapest[worst];
    state.counters["ratio"] = cheapest[worst] / cheapest[0];
    state.counters["camera_bytes"] = double(pictures[0].data.size());
}
BENCHMARK(BM_worst_passing_beside_camera_picture)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

// The reference: what a copy of the program announces.
void BM_decode_peer_jpeg(benchmark::State& state)
{
    init_wrappers();
    const std::vector<uint8_t> jpeg = peer_jpeg();
    for (auto _ : state) {
        auto picture = decode_avatar_picture(jpeg.data(), jpeg.size());
        if (!picture) {
            state.SkipWithError("no picture");
            return;
        }
        benchmark::DoNotOptimize(picture->get_pixels());
    }
}
BENCHMARK(BM_decode_peer_jpeg)->Unit(benchmark::kMillisecond);

// The scan bomb's DC scan and first `scans` AC scans straight into the JPEG
// loader, as every peer's picture went before the check: the whole scan
// bomb costs 10,800 / scans times this.
void BM_unchecked_scan_bomb(benchmark::State& state)
{
    init_wrappers();
    const auto bomb = picture_bombs::progressive_jpeg({.ac_scans = int(state.range(0))});
    for (auto _ : state) {
        auto loader = Gdk::PixbufLoader::create("jpeg");
        loader->write(bomb.data(), bomb.size());
        loader->close();
        benchmark::DoNotOptimize(loader->get_pixbuf()->get_pixels());
    }
}
BENCHMARK(BM_unchecked_scan_bomb)->ArgName("scans")->Arg(100)->Unit(benchmark::kMillisecond);

// The check alone, of every hostile picture once: the bytes it reads
// before a decoder may run.
void BM_header_of_hostile_pictures(benchmark::State& state)
{
    const auto bombs = picture_bombs::all_picture_bombs();
    for (auto _ : state)
        for (const auto& bomb : bombs)
            benchmark::DoNotOptimize(read_avatar_header(bomb.data.data(), bomb.data.size()));
}
BENCHMARK(BM_header_of_hostile_pictures)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
