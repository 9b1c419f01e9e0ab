// quor-video-mpv: players.
//
// A player is one libmpv handle with its software render context and the
// buffers frame output reuses. Lisp owns it through a user pointer: destroy
// releases the media resources at once, the finalizer frees the record.
// The render context is always freed before its handle, and the update
// callback is removed before either, so libmpv never touches a dead record.
#include "quor-video-mpv.h"

#include <clocale>
#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

struct quor_option {
  const char *name;
  const char *value;
};

// Set on every new handle, before the caller's options.
constexpr quor_option default_options[] = {
    {"vo", "libmpv"},
    {"hwdec", "auto-copy"},
    {"video-timing-offset", "0"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"osc", "no"},
    {"osd-level", "0"},
    {"terminal", "no"},
    {"config", "no"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"sub-auto", "fuzzy"},
    {"ytdl", "yes"},
    {"audio-client-name", "QUOR Video Player"},
    // libmpv's own list without JACK and SDL, whose process-wide state is
    // not safe for two players in one process: where the system outputs
    // find no device, libmpv falls back to them, and two players then hang
    // or crash Emacs. Outputs a build lacks are skipped.
    {"ao", "pipewire,pulse,alsa,oss,sndio,coreaudio,wasapi"},
    // The software renderer cannot turn frames; frame output does (frames.cpp).
    {"video-rotate", "no"},
};

// Applies each (NAME . VALUE) cons of ALIST; other elements are skipped.
// False, at the first cons whose name or value is not a string that can
// reach libmpv whole. WINDOW is set when an X window to draw into (wid)
// is among them.
bool apply_user_options(emacs_env *env, mpv_handle *mpv, emacs_value alist,
                        int32_t *window) noexcept {
  // Counted first: walking a circular list until its end would never stop.
  int64_t conses = env->extract_integer(env, quor_call(env, "safe-length", alist));
  emacs_value rest = alist;
  for (; conses > 0; --conses) {
    emacs_value entry = quor_call(env, "car", rest);
    rest = quor_call(env, "cdr", rest);
    if (!env->is_not_nil(env, quor_call(env, "consp", entry))) continue;
    quor_cstring name(quor_copy_lisp_string(env, quor_call(env, "car", entry)));
    quor_cstring value(quor_copy_lisp_string(env, quor_call(env, "cdr", entry)));
    if (!name || !value) return false;
    quor_mpv_call(g_mpv.mpv_set_option_string, mpv, name.get(), value.get());
    if (std::strcmp(name.get(), "wid") == 0)
      *window = std::strtoll(value.get(), nullptr, 0) > 0;
  }
  return true;
}

// The record behind VALUE when this module made it, live or torn down.
// A user pointer made by someone else is not a player: never read it.
quor_mpv_player *record_of(emacs_env *env, emacs_value value) noexcept {
  if (env->get_user_finalizer(env, value) != quor_mpv_finalize) return nullptr;
  return static_cast<quor_mpv_player *>(env->get_user_ptr(env, value));
}

}  // namespace

void *quor_aligned_alloc(size_t size) noexcept {
#if defined(_WIN32)
  return _aligned_malloc(size, 64);
#else
  // aligned_alloc wants a multiple of the alignment; strides already are.
  return std::aligned_alloc(64, (size + 63) & ~size_t{63});
#endif
}

void quor_aligned_free(void *block) noexcept {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

void quor_mpv_teardown(quor_mpv_player *player) noexcept {
  if (player->destroyed) return;
  player->destroyed = 1;
  if (player->render) {
    quor_mpv_call(g_mpv.mpv_render_context_set_update_callback, player->render, nullptr, nullptr);
    quor_mpv_call(g_mpv.mpv_render_context_free, player->render);
    player->render = nullptr;
  }
  if (player->mpv) {
    // libmpv's thread whose X connection died waits; its player's end
    // needs it back.
    quor_release_x_threads();
    quor_mpv_destroy_handle(player->mpv);
    player->mpv = nullptr;
    // A video output in a window of the frame, closing, left Xlib's
    // exiting default handler in place.
    quor_guard_x_errors();
  }
  if (player->pixels) {
    quor_aligned_free(player->pixels);
    player->pixels = nullptr;
    player->pixels_cap = 0;
  }
  std::free(player->out);
  player->out = nullptr;
  player->out_cap = 0;
}

void quor_mpv_finalize(void *record) noexcept {
  // Interrupted inside libmpv, the record stays for the process exit to
  // reclaim: libmpv's threads may still call back into it.
  if (!record || quor_mpv_interrupted()) return;
  auto *player = static_cast<quor_mpv_player *>(record);
  quor_mpv_teardown(player);
  std::free(player);
}

quor_mpv_player *quor_mpv_usable(emacs_env *env, emacs_value value,
                                 bool need_render) noexcept {
  quor_mpv_player *player = record_of(env, value);
  if (!player || player->destroyed || !player->mpv || quor_mpv_interrupted()) return nullptr;
  // Xlib does not say whose connection died: any player drawing into a
  // window may have lost it, and its libmpv may wait for that thread
  // (process-safety.cpp). Shut down before anything else asks it.
  if (player->draws_in_x && player->x_losses_seen != quor_x_connections_lost()) {
    player->lost = 1;
    quor_mpv_teardown(player);
    return nullptr;
  }
  if (need_render && !player->render) return nullptr;
  return player;
}

emacs_value quor_mpv_lost_events(emacs_env *env, emacs_value value) noexcept {
  quor_mpv_player *player = record_of(env, value);
  if (!player || player->lost != 1) return quor_sym(env, "nil");
  player->lost = 2;
  return quor_call(env, "list", quor_call(env, "list", quor_sym(env, ":event"),
                                          quor_sym(env, "shutdown")));
}

emacs_value f_create(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                     void *) noexcept {
  emacs_value nil = quor_sym(env, "nil");
  if (quor_mpv_interrupted() || !quor_mpv_ensure_loaded(nullptr)) return nil;

  quor_guard_x_errors();
  quor_quiet_sound_libraries();
  // libmpv parses numbers with the C library and needs the "C" locale.
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle *mpv = quor_mpv_create_handle();
  if (!mpv) return nil;
  for (const quor_option &option : default_options)
    quor_mpv_call(g_mpv.mpv_set_option_string, mpv, option.name, option.value);
  int32_t window = 0;
  bool options_applied = nargs < 1 || !env->is_not_nil(env, args[0]) ||
                         apply_user_options(env, mpv, args[0], &window);
  if (!options_applied || quor_mpv_call(g_mpv.mpv_initialize, mpv) < 0) {
    quor_mpv_destroy_handle(mpv);
    return nil;
  }
  auto *player = static_cast<quor_mpv_player *>(std::calloc(1, sizeof(quor_mpv_player)));
  if (!player) {
    quor_mpv_destroy_handle(mpv);
    return nil;
  }
  player->mpv = mpv;
  player->frame_pending = 0;
  player->draws_in_x = window;
  player->x_losses_seen = quor_x_connections_lost();

  char api_type[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api_type},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (quor_mpv_call(g_mpv.mpv_render_context_create, &player->render, mpv, params) < 0) {
    player->render = nullptr;
    quor_mpv_finalize(player);
    return nil;
  }
  quor_mpv_call(g_mpv.mpv_render_context_set_update_callback, player->render,
                                               quor_mpv_on_render_update, player);

  // With a host error pending (a bad option entry) no user pointer can be
  // made; the player must not outlive this call without an owner.
  emacs_value object = env->make_user_ptr(env, quor_mpv_finalize, player);
  if (!object) {
    quor_mpv_finalize(player);
    return nil;
  }
  return object;
}

emacs_value f_destroy(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  quor_mpv_player *player = record_of(env, args[0]);
  if (player && !quor_mpv_interrupted()) quor_mpv_teardown(player);
  return quor_sym(env, "t");
}
