// The ceiling: libmpv alone rendering every frame of a clip in software as
// fast as it can, with nothing between them. The module's frame rate is
// measured against this one.
//
//   ceiling CLIP WIDTH HEIGHT [pack]
//
// With "pack", each frame is also packed into a PPM the way the module
// packs it. Prints "frames=N seconds=S fps=F steady-fps=G", G counting from
// the end of frame 30, and fails unless the clip played to its end.
#include "quor-video-mpv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Frames from here on count as steady playback, past the start-up costs.
constexpr long steady_from = 30;

// Bumped by either callback; the main loop sleeps until it changes.
std::atomic<unsigned> wakeups{0};
std::atomic<bool> frame_pending{false};

void on_update(void *) {
  frame_pending.store(true);
  wakeups.fetch_add(1);
  wakeups.notify_one();
}

void on_wakeup(void *) {
  wakeups.fetch_add(1);
  wakeups.notify_one();
}

bool check(int status, const char *what) {
  if (status >= 0) return true;
  std::fprintf(stderr, "ceiling: %s: %s\n", what, mpv_error_string(status));
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ceiling CLIP WIDTH HEIGHT [pack]\n");
    return 2;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const bool pack = argc > 4 && std::strcmp(argv[4], "pack") == 0;

  mpv_handle *mpv = mpv_create();
  if (!mpv) return 1;
  const char *options[][2] = {{"vo", "libmpv"},   {"ao", "null"},        {"untimed", "yes"},
                              {"aid", "no"},      {"hwdec", "no"},       {"keep-open", "no"},
                              {"terminal", "no"}, {"config", "no"},      {"osc", "no"}};
  for (auto &option : options)
    if (!check(mpv_set_option_string(mpv, option[0], option[1]), option[0])) return 1;
  if (!check(mpv_initialize(mpv), "initialize")) return 1;

  char api[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param create[] = {{MPV_RENDER_PARAM_API_TYPE, api}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  mpv_render_context *render = nullptr;
  if (!check(mpv_render_context_create(&render, mpv, create), "render context")) return 1;
  mpv_render_context_set_update_callback(render, on_update, nullptr);
  mpv_set_wakeup_callback(mpv, on_wakeup, nullptr);

  int size[2] = {width, height};
  char format[] = "rgb0";
  size_t stride = (static_cast<size_t>(width) * 4 + 63) & ~size_t{63};
  int block_for_target_time = 0;
  auto *pixels = static_cast<uint8_t *>(std::aligned_alloc(64, stride * static_cast<size_t>(height)));
  std::vector<uint8_t> out(quor_ppm_header_max + static_cast<size_t>(width) *
                                                     static_cast<size_t>(height) * 3);
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, pixels},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block_for_target_time},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };

  auto start = std::chrono::steady_clock::now();
  const char *load[] = {"loadfile", argv[1], nullptr};
  if (!check(mpv_command(mpv, load), "loadfile")) return 1;

  long frames = 0;
  auto settled = start;  // when frame 30 was done
  int end_reason = -1;
  while (end_reason < 0) {
    unsigned seen = wakeups.load();
    bool busy = false;
    if (frame_pending.exchange(false) &&
        (mpv_render_context_update(render) & MPV_RENDER_UPDATE_FRAME)) {
      if (!check(mpv_render_context_render(render, params), "render")) return 1;
      mpv_render_context_report_swap(render);
      if (pack) {
        size_t header = quor_ppm_header(reinterpret_cast<char *>(out.data()), width, height);
        quor_pack_rgb(out.data() + header, pixels, static_cast<size_t>(width),
                      static_cast<size_t>(height), stride);
      }
      if (++frames == steady_from) settled = std::chrono::steady_clock::now();
      busy = true;
    }
    for (mpv_event *event; (event = mpv_wait_event(mpv, 0))->event_id != MPV_EVENT_NONE;) {
      busy = true;
      if (event->event_id == MPV_EVENT_END_FILE)
        end_reason = static_cast<mpv_event_end_file *>(event->data)->reason;
    }
    if (!busy) wakeups.wait(seen);
  }
  auto end = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed = end - start, steady = end - settled;

  mpv_render_context_free(render);
  mpv_terminate_destroy(mpv);
  std::free(pixels);
  std::printf("frames=%ld seconds=%.3f fps=%.1f steady-fps=%.1f\n", frames, elapsed.count(),
              static_cast<double>(frames) / elapsed.count(),
              static_cast<double>(frames - steady_from) / steady.count());
  return end_reason == MPV_END_FILE_REASON_EOF ? 0 : 1;
}
