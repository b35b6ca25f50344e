// The drawing hot paths, in process, with the display at /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "display/cv_window.h"
#include "icons.h"
#include "inprocess.h"
#include "core/uisvr.h"
#include "display/window.h"

namespace {

uisvr *server() {
    static uisvr *s = [] {
        inprocess_pictures(write_default_icons);
        uisvr *srv = inprocess_server();
        // /dev/null takes no display requests: keep their messages out of the figures.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
        return srv;
    }();
    return s;
}

const char IDLE[] = "disp\n<LReady\n<M12:34\n<SThree lines of text\n\nnotify\n<SW menu  0-9 dial  w mute\n";

void BM_WindowCopyFullScreen(benchmark::State &state) {
    server();
    for (auto _ : state) show_window(root);
    state.SetItemsProcessed(state.iterations() * 160 * 128);
}
BENCHMARK(BM_WindowCopyFullScreen);

void BM_GlyphMiddleFont(benchmark::State &state) {
    server();
    for (auto _ : state) {
        window *cell = create_window(40, 60, 8, 16, -1, -1, root, "font", 1, 0);
        font2window('A', cell, root, middle_font);
        show_window(cell);
        destroy_window(cell);
    }
}
BENCHMARK(BM_GlyphMiddleFont);

void BM_MarkupScreen(benchmark::State &state) {
    server();
    for (auto _ : state) show_string(IDLE, nullptr, 0);
}
BENCHMARK(BM_MarkupScreen);

// The end-to-end benchmark's screen as a refresh draws it, the frame
// write aside: the title bar and one line.
void BM_EndToEndScreen(benchmark::State &state) {
    server();
    for (auto _ : state) show_string("disp\n<MBench 1234\n", nullptr, 0);
}
BENCHMARK(BM_EndToEndScreen);

void BM_Menu(benchmark::State &state) {
    server();
    for (auto _ : state) show_menu("<ZMain menu\n<Z<R1 Call log\n<Z2 Contacts\n<Z3 Settings\n<Z4 Display", nullptr);
}
BENCHMARK(BM_Menu);

void BM_FrameWrite(benchmark::State &state) {
    server();
    for (auto _ : state) sync_fb();
    state.SetBytesProcessed(state.iterations() * GLCD_FRAME_BYTES);
}
BENCHMARK(BM_FrameWrite);

void BM_TitleBar(benchmark::State &state) {
    server();
    for (auto _ : state) uisvr_load_title();
}
BENCHMARK(BM_TitleBar);

// What the title bar adds when its picture has changed: the file read and
// converted.
void BM_TitlePictureRead(benchmark::State &state) {
    server();
    for (auto _ : state) load_image_to_window(UISVR_ICON_TITLE_BMP, title_window);
}
BENCHMARK(BM_TitlePictureRead);

}  // namespace

BENCHMARK_MAIN();
