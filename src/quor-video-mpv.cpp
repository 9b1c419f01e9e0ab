// quor-video-mpv: the module's entry point, its table of Lisp functions and
// the string helpers every subsystem uses to talk to Emacs.
//
// Loading the module only defines functions: libmpv is loaded later, by the
// first function that needs it, so the module loads where libmpv is missing.
#include "quor-video-mpv.h"

#include <cstring>

#if defined(_WIN32)
#define QUOR_EXPORT __declspec(dllexport)
#else
#define QUOR_EXPORT __attribute__((visibility("default")))
#endif

// Emacs loads only modules that declare themselves GPL-compatible.
extern "C" QUOR_EXPORT int plugin_is_GPL_compatible;
int plugin_is_GPL_compatible;

namespace {

struct quor_function_spec {
  const char *name;
  ptrdiff_t min_arity;
  ptrdiff_t max_arity;
  emacs_value (*fn)(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
};

constexpr quor_function_spec quor_functions[] = {
    {"quor-video-mpv--native-available-p", 0, 1, f_available_p},
    {"quor-video-mpv--native-version", 0, 0, f_version},
    {"quor-video-mpv--native-create", 0, 1, f_create},
    {"quor-video-mpv--native-destroy", 1, 1, f_destroy},
    {"quor-video-mpv--native-command", 2, 2, f_command},
    {"quor-video-mpv--native-set-property", 3, 3, f_set_property},
    {"quor-video-mpv--native-get-property", 2, 3, f_get_property},
    {"quor-video-mpv--native-poll-events", 1, 1, f_poll_events},
    {"quor-video-mpv--native-frame-ready-p", 1, 1, f_frame_ready_p},
    {"quor-video-mpv--native-render-ppm", 3, 3, f_render_ppm},
    {"quor-video-mpv--native-render-tiff", 3, 3, f_render_tiff},
    {"quor-video-mpv--native-render-canvas", 4, 4, f_render_canvas},
    {"quor-video-mpv--native-render-raw", 4, 4, f_render_raw},
};

}  // namespace

extern "C" QUOR_EXPORT int emacs_module_init(emacs_runtime *runtime) noexcept {
  emacs_env *env = runtime->get_environment(runtime);
  emacs_value defalias = env->intern(env, "defalias");
  for (const quor_function_spec &row : quor_functions) {
    emacs_value fn = env->make_function(env, row.min_arity, row.max_arity,
                                        row.fn, "", nullptr);
    emacs_value args[] = {env->intern(env, row.name), fn};
    env->funcall(env, defalias, 2, args);
  }
  return 0;
}

char *quor_copy_lisp_string(emacs_env *env, emacs_value value) noexcept {
  ptrdiff_t length = 0;
  if (!env->copy_string_contents(env, value, nullptr, &length) || length <= 0)
    return nullptr;
  // LENGTH already counts the terminating NUL.
  auto *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
  if (!buffer) return nullptr;
  if (!env->copy_string_contents(env, value, buffer, &length)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

emacs_value quor_make_str(emacs_env *env, const char *text) noexcept {
  if (!text) return env->intern(env, "nil");
  return env->make_string(env, text, static_cast<ptrdiff_t>(std::strlen(text)));
}
