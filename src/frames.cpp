// quor-video-mpv: frame output: frame readiness, software rendering and the
// PPM, TIFF and raw encoders.
//
// libmpv renders into the player's 64-byte aligned pixel buffer; the frame
// is packed into the player's output buffer and copied once into a Lisp
// string. Both buffers only grow, so steady playback at a fixed size never
// allocates here, and rendering never waits for a frame's display time.
#include "quor-video-mpv.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

enum class image_kind { ppm, tiff, rgb, gray };

constexpr int64_t max_image_side = 8192;
constexpr int64_t max_raw_side = 2048;

// Makes PLAYER's output buffer hold at least SIZE bytes; its old contents
// are not kept.
bool grow_output(quor_mpv_player *player, size_t size) noexcept {
  if (player->out_cap >= size) return true;
  auto *block = static_cast<uint8_t *>(std::malloc(size));
  if (!block) return false;
  std::free(player->out);
  player->out = block;
  player->out_cap = size;
  return true;
}

int64_t int_property(mpv_handle *mpv, const char *name, int64_t fallback) noexcept {
  int64_t value = 0;
  int read = quor_mpv_call(g_mpv.mpv_get_property, mpv, name, MPV_FORMAT_INT64, &value);
  return read >= 0 ? value : fallback;
}

// Quarter turns clockwise that packing must give the frame, or -1 when the
// frame must not be rendered at all.
//
// libmpv's video output tells the core that it turns frames itself, but
// its software renderer does not: it draws a half-turned frame unturned,
// and aborts the whole process on a frame to turn by a quarter. So players
// start with video-rotate=no, which keeps the file's rotation away from
// the renderer, and the module turns the picture while packing it: by the
// file's rotation plus any the caller asks for with video-rotate. Asked
// rotations reach the renderer too, so a quarter turn there is refused.
int quarter_turns(mpv_handle *mpv) noexcept {
  if (int_property(mpv, "video-out-params/rotate", 0) % 180 != 0) return -1;
  int64_t asked = int_property(mpv, "video-rotate", -1);  // "no" is not a number
  int64_t file = int_property(mpv, "current-tracks/video/demux-rotation", 0);
  int64_t total = ((file + std::max<int64_t>(asked, 0)) % 360 + 360) % 360;
  if (asked >= 0 && total % 180 != 0) return -1;
  return total % 90 == 0 ? static_cast<int>(total / 90) : 0;
}

emacs_value encode(emacs_env *env, emacs_value *args, image_kind kind) noexcept {
  emacs_value nil = env->intern(env, "nil");
  quor_mpv_player *player = quor_mpv_usable(env, args[0], true);
  if (!player) return nil;
  int64_t width = env->extract_integer(env, args[1]);
  int64_t height = env->extract_integer(env, args[2]);
  if (kind == image_kind::rgb && env->eq(env, args[3], env->intern(env, "gray")))
    kind = image_kind::gray;

  // Limits apply to the whole integer: narrowing first would let
  // 4294967298 through as 2.
  bool raw = kind == image_kind::rgb || kind == image_kind::gray;
  int64_t limit = raw ? max_raw_side : max_image_side;
  if (height < 1 || height > limit || width < 1 || width > limit) return nil;

  int turns = quarter_turns(player->mpv);
  if (turns < 0) return nil;
  // Rendered as libmpv decodes it, turned into WIDTH x HEIGHT when packed.
  bool sideways = turns % 2 != 0;
  auto source_width = static_cast<int>(sideways ? height : width);
  auto source_height = static_cast<int>(sideways ? width : height);
  size_t stride = 0;
  if (!quor_mpv_render_sw(player, source_width, source_height, &stride)) return nil;

  char ppm_header[quor_ppm_header_max];
  size_t header_size = 0;
  if (kind == image_kind::ppm)
    header_size = quor_ppm_header(ppm_header, static_cast<int>(width), static_cast<int>(height));
  else if (kind == image_kind::tiff)
    header_size = quor_tiff_header_size;

  auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  size_t body_size = kind == image_kind::gray ? w * h : w * h * 3;
  size_t size = header_size + body_size;
  if (!grow_output(player, size)) return nil;

  if (kind == image_kind::ppm)
    std::memcpy(player->out, ppm_header, header_size);
  else if (kind == image_kind::tiff)
    quor_tiff_header(player->out, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  auto sw = static_cast<size_t>(source_width), sh = static_cast<size_t>(source_height);
  if (kind == image_kind::gray)
    quor_pack_gray_turned(player->out, player->pixels, sw, sh, stride, turns);
  else
    quor_pack_rgb_turned(player->out + header_size, player->pixels, sw, sh, stride, turns);

  return env->make_unibyte_string(env, reinterpret_cast<const char *>(player->out),
                                  static_cast<ptrdiff_t>(size));
}

}  // namespace

void quor_mpv_on_render_update(void *record) noexcept {
  // Runs on libmpv's thread: one atomic store, nothing else.
  if (record)
    std::atomic_ref<int32_t>(static_cast<quor_mpv_player *>(record)->frame_pending)
        .store(1);
}

emacs_value f_frame_ready_p(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  emacs_value nil = env->intern(env, "nil");
  quor_mpv_player *player = quor_mpv_usable(env, args[0], true);
  if (!player) return nil;
  // Consumed even when libmpv then reports no new frame: a later t needs a
  // later callback.
  if (std::atomic_ref<int32_t>(player->frame_pending).exchange(0) == 0) return nil;
  uint64_t flags = quor_mpv_call(g_mpv.mpv_render_context_update, player->render);
  return (flags & MPV_RENDER_UPDATE_FRAME) ? env->intern(env, "t") : nil;
}

bool quor_mpv_render_sw(quor_mpv_player *player, int width, int height,
                        size_t *stride_out) noexcept {
  size_t stride = (static_cast<size_t>(width) * 4 + 63) & ~size_t{63};
  size_t needed = static_cast<size_t>(height) * stride;
  if (player->pixels_cap < needed) {
    auto *block = static_cast<uint8_t *>(quor_aligned_alloc(needed));
    if (!block) return false;
    quor_aligned_free(player->pixels);
    player->pixels = block;
    player->pixels_cap = needed;
  }

  int size[2] = {width, height};
  char format[] = "rgb0";
  int block_for_target_time = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, player->pixels},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block_for_target_time},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (quor_mpv_call(g_mpv.mpv_render_context_render, player->render, params) < 0) return false;
  quor_mpv_call(g_mpv.mpv_render_context_report_swap, player->render);
  *stride_out = stride;
  return true;
}

emacs_value f_render_ppm(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  return encode(env, args, image_kind::ppm);
}

emacs_value f_render_tiff(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  return encode(env, args, image_kind::tiff);
}

emacs_value f_render_raw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  return encode(env, args, image_kind::rgb);
}

// Reserved for drawing into an Emacs canvas; this build has none.
emacs_value f_render_canvas(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
  return env->intern(env, "nil");
}
