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

#if !defined(QUOR_VERSION)
#error "QUOR_VERSION must name the package's version (CMakeLists.txt reads it)"
#endif

namespace {

// The version of the package this module is built from, for the Lisp to
// read in the file before loading it: a module left by an older version
// beside an upgraded Lisp must be compiled again, and the module defines
// nothing in Lisp but its functions. Kept though nothing refers to it.
[[gnu::used]] constexpr char version_stamp[] = "quor-video-mpv-module-version=" QUOR_VERSION;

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

// What emacs_module_init answers to a host older than Emacs 28, whose
// environment lacks functions the module calls (make_unibyte_string).
constexpr int host_too_old = 2;

extern "C" QUOR_EXPORT int emacs_module_init(emacs_runtime *runtime) noexcept {
  if (runtime->size < static_cast<ptrdiff_t>(sizeof(emacs_runtime))) return host_too_old;
  emacs_env *env = runtime->get_environment(runtime);
  if (env->size < static_cast<ptrdiff_t>(sizeof(emacs_env_28))) return host_too_old;
  emacs_value defalias = env->intern(env, "defalias");
  for (const quor_function_spec &row : quor_functions) {
    emacs_value fn = env->make_function(env, row.min_arity, row.max_arity,
                                        row.fn, "", nullptr);
    emacs_value args[] = {env->intern(env, row.name), fn};
    env->funcall(env, defalias, 2, args);
  }
  return 0;
}

namespace {

// True when the LENGTH bytes at TEXT are well-formed UTF-8: no overlong
// forms, no surrogates, nothing past U+10FFFF. Emacs makes strings only
// from such text and signals on anything else.
bool utf8_valid(const char *text, size_t length) noexcept {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < length;) {
    unsigned char c = s[i];
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k, low = 0x80, high = 0xBF)
      if (s[i + k] < low || s[i + k] > high) return false;
    i += extra + 1;
  }
  return true;
}

// The coding system between Lisp text and libmpv's bytes.
emacs_value utf8(emacs_env *env) noexcept { return quor_sym(env, "utf-8-unix"); }

}  // namespace

char *quor_copy_lisp_string(emacs_env *env, emacs_value value) noexcept {
  // Emacs will not copy raw-byte characters (text read from libmpv that was
  // not UTF-8, see quor_make_text); encoding turns them back into their
  // bytes, and every other character into UTF-8.
  if (env->is_not_nil(env, quor_call(env, "multibyte-string-p", value)))
    value = quor_call(env, "encode-coding-string", value, utf8(env), quor_sym(env, "t"));
  ptrdiff_t length = 0;
  if (!env->copy_string_contents(env, value, nullptr, &length) || length <= 0)
    return nullptr;
  // LENGTH already counts the terminating NUL.
  auto *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
  if (!buffer) return nullptr;
  // libmpv takes C strings: one with a NUL inside would arrive cut short.
  if (!env->copy_string_contents(env, value, buffer, &length) ||
      std::strlen(buffer) + 1 != static_cast<size_t>(length)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

emacs_value quor_make_text(emacs_env *env, const char *text, size_t length) noexcept {
  if (utf8_valid(text, length))
    return env->make_string(env, text, static_cast<ptrdiff_t>(length));
  // Not UTF-8, say a file name in Latin-1: each byte that is not part of
  // a character becomes a raw-byte character, so that the string keeps
  // every byte and goes back to libmpv unchanged.
  emacs_value bytes = env->make_unibyte_string(env, text, static_cast<ptrdiff_t>(length));
  return quor_call(env, "decode-coding-string", bytes, utf8(env), quor_sym(env, "t"));
}

emacs_value quor_make_str(emacs_env *env, const char *text) noexcept {
  if (!text) return env->intern(env, "nil");
  return quor_make_text(env, text, std::strlen(text));
}
