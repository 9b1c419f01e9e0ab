// quor-video-mpv: internal interface shared by the module's sources.
//
// The module is a thin layer between Emacs Lisp and libmpv. libmpv is never
// linked: its twenty-one entry points are resolved at run time into `g_mpv`.
// Every Lisp function runs on Emacs's main thread, signals nothing of its
// own and reports failure through its return value; the only other threads
// that enter the module are libmpv's, through the render update callback
// and Xlib's error handlers (process-safety.cpp).
#pragma once

#include <emacs-module.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

// ---- Host helpers (quor-video-mpv.cpp) -------------------------------------

// Frees memory that came from malloc; for unique_ptr.
struct quor_free_deleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
using quor_cstring = std::unique_ptr<char, quor_free_deleter>;

// Returns a new NUL-terminated UTF-8 copy of the Lisp string VALUE (free it
// with free), or null when VALUE is not a string, holds a NUL byte, or
// memory runs out. Raw-byte characters become the bytes they stand for.
char *quor_copy_lisp_string(emacs_env *env, emacs_value value) noexcept;

// Returns a Lisp string made from LENGTH bytes of text from libmpv: UTF-8
// as characters, any other byte as a raw-byte character.
emacs_value quor_make_text(emacs_env *env, const char *text, size_t length) noexcept;

// quor_make_text for the NUL-terminated TEXT, or nil for null.
emacs_value quor_make_str(emacs_env *env, const char *text) noexcept;

// Calls the Lisp function FN with ARGS.
template <class... Args>
emacs_value quor_call(emacs_env *env, const char *fn, Args... args) noexcept {
  emacs_value argv[] = {args...};
  return env->funcall(env, env->intern(env, fn), sizeof...(Args), argv);
}

// Interns NAME; symbols are never kept across calls.
inline emacs_value quor_sym(emacs_env *env, const char *name) noexcept {
  return env->intern(env, name);
}

// ---- Media library binding (loader.cpp) ------------------------------------

// The entry points, in the order they are resolved.
#define QUOR_MPV_ENTRY_POINTS(X)           \
  X(mpv_client_api_version)                \
  X(mpv_error_string)                      \
  X(mpv_free)                              \
  X(mpv_free_node_contents)                \
  X(mpv_create)                            \
  X(mpv_initialize)                        \
  X(mpv_terminate_destroy)                 \
  X(mpv_set_option_string)                 \
  X(mpv_command)                           \
  X(mpv_set_property)                      \
  X(mpv_set_property_string)               \
  X(mpv_get_property)                      \
  X(mpv_get_property_string)               \
  X(mpv_get_property_async)                \
  X(mpv_wait_event)                        \
  X(mpv_render_context_create)             \
  X(mpv_render_context_set_update_callback) \
  X(mpv_render_context_update)             \
  X(mpv_render_context_render)             \
  X(mpv_render_context_report_swap)        \
  X(mpv_render_context_free)

struct quor_mpv_api {
  void *module;
  int32_t loaded;
#define QUOR_MPV_MEMBER(name) decltype(&::name) name;
  QUOR_MPV_ENTRY_POINTS(QUOR_MPV_MEMBER)
#undef QUOR_MPV_MEMBER
};

extern quor_mpv_api g_mpv;

// Loads FILE_NAME and makes it the current library if it offers every entry
// point; a library that lacks one is released again.
bool quor_mpv_try_load_one(const char *file_name) noexcept;

// True once a library is loaded, trying PATH (may be null), then
// $QUOR_VIDEO_MPV_LIBRARY, then the default names.
bool quor_mpv_ensure_loaded(const char *path) noexcept;

// ---- Process safety (process-safety.cpp) -----------------------------------

// Calls FN, a libmpv entry point, from Emacs's main thread.
//
// Emacs runs kill-emacs from its SIGTERM and SIGHUP handlers (and from
// SIGINT's in batch), on the main thread, so Lisp can reach the module
// while that thread is inside a libmpv call that holds libmpv's locks.
// Calling into libmpv again then waits forever. Every call that may take a
// lock is therefore marked as in progress, and a module function that finds
// one in progress (quor_mpv_interrupted) leaves libmpv alone and answers
// failure: the process is on its way out, and its exit reclaims the rest.
//
// Four entry points are called directly, unmarked, since none takes a lock
// of libmpv's: mpv_client_api_version answers a constant, mpv_error_string
// a string from a fixed table, and mpv_free and mpv_free_node_contents only
// release memory libmpv handed out.
extern std::atomic<int> quor_mpv_calls_in_progress;

template <class Fn, class... Args>
auto quor_mpv_call(Fn fn, Args... args) noexcept {
  struct mark {
    mark() noexcept { ++quor_mpv_calls_in_progress; }
    ~mark() { --quor_mpv_calls_in_progress; }
  } in_progress;
  return fn(args...);
}

inline bool quor_mpv_interrupted() noexcept { return quor_mpv_calls_in_progress != 0; }

// Make and destroy a player's libmpv handle, counting those alive: while
// one lives, so do libmpv's threads, and the process must not run the
// libraries' destructors beside them.
mpv_handle *quor_mpv_create_handle() noexcept;
void quor_mpv_destroy_handle(mpv_handle *mpv) noexcept;

// From now on, an exit from Emacs's SIGTERM or SIGHUP handler, or any exit
// while a handle lives, ends the process right after Emacs's own cleanup,
// without the libraries' destructors. Called once libmpv is loaded: the
// hook then runs before the destructors of libmpv and of everything loaded
// before it.
void quor_end_unsafe_exits_at_once() noexcept;

// Puts the module's X error dispatchers back in place: before libmpv can
// open an X11 video output and after one may have closed. Does nothing
// where Emacs has no Xlib.
void quor_guard_x_errors() noexcept;

// How many X connections of libmpv have died, so far; their threads wait
// until quor_release_x_threads, which tearing down a player calls first.
uint64_t quor_x_connections_lost() noexcept;
void quor_release_x_threads() noexcept;

// ---- Player (player.cpp) ---------------------------------------------------

// An event taken off libmpv's queue while a read waited for its answer,
// kept for the next poll: what an event item needs of it.
struct quor_mpv_kept_event {
  int32_t id;
  int32_t has_end;  // end-file only: its reason and error follow
  int32_t reason;   // as libmpv's enum bits
  int32_t error;
};

constexpr int quor_mpv_kept_max = 256;

struct quor_mpv_player {
  mpv_handle *mpv;
  mpv_render_context *render;
  int32_t frame_pending;  // shared with libmpv's thread: atomic access only
  int32_t destroyed;
  int32_t draws_in_x;  // libmpv draws into an X window it was given (wid)
  uint64_t x_losses_seen;  // quor_x_connections_lost when it was made
  int32_t lost;  // 1: shut down as an X connection of libmpv died; 2: said so
  uint8_t *pixels;  // 64-byte aligned render target
  size_t pixels_cap;
  uint8_t *out;  // encoder output
  size_t out_cap;
  uint64_t last_request;  // the number of the latest patient read
  uint64_t unanswered;    // a patient read libmpv has not answered yet, or 0
  int32_t kept_first, kept_count;  // a ring of events taken while waiting
  quor_mpv_kept_event kept[quor_mpv_kept_max];
};

void quor_mpv_finalize(void *record) noexcept;
void quor_mpv_teardown(quor_mpv_player *player) noexcept;

// The record behind VALUE when it is a live player made by this module
// (and, with NEED_RENDER, one with a render context); null otherwise.
// A player that draws into an X window is shut down here once an X
// connection of libmpv died after it was made.
quor_mpv_player *quor_mpv_usable(emacs_env *env, emacs_value value,
                                 bool need_render = false) noexcept;

// (:event shutdown) in a list, once, for the player VALUE when the module
// shut it down as an X connection of libmpv died; else nil.
emacs_value quor_mpv_lost_events(emacs_env *env, emacs_value value) noexcept;

// 64-byte aligned allocation, released with quor_aligned_free.
void *quor_aligned_alloc(size_t size) noexcept;
void quor_aligned_free(void *block) noexcept;

// ---- The sound libraries' output (quiet-sound.cpp) ---------------------------

// Keeps what the libraries behind libmpv's sound outputs print off fd 2,
// a terminal Emacs's screen. Called before each player is made.
void quor_quiet_sound_libraries() noexcept;

// ---- Playback control (control.cpp) ----------------------------------------

emacs_value quor_mpv_node_to_lisp(emacs_env *env, const mpv_node *node) noexcept;

// ---- Frame output (frames.cpp, pack.cpp) -----------------------------------

void quor_mpv_on_render_update(void *record) noexcept;
bool quor_mpv_render_sw(quor_mpv_player *player, int width, int height,
                        size_t *stride_out) noexcept;

// Pure pixel packing and image headers: no Emacs, no libmpv.
// SRC holds HEIGHT rows of WIDTH rgb0 pixels, STRIDE bytes apart.
void quor_pack_rgb(uint8_t *dst, const uint8_t *src, size_t width,
                   size_t height, size_t stride) noexcept;
void quor_pack_gray(uint8_t *dst, const uint8_t *src, size_t width,
                    size_t height, size_t stride) noexcept;
// The portable scalar forms, which the vectorised ones must match.
void quor_pack_rgb_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                          size_t height, size_t stride) noexcept;
void quor_pack_gray_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                           size_t height, size_t stride) noexcept;
// The packers for one instruction set, "scalar", "ssse3", "avx2" or "neon".
using quor_pack_fn = void (*)(uint8_t *dst, const uint8_t *src, size_t width,
                              size_t height, size_t stride) noexcept;
struct quor_pack_form {
  const char *isa;
  quor_pack_fn rgb, gray;
};
// The forms this processor can run, scalar first; quor_pack_rgb and
// quor_pack_gray use the last.
std::span<const quor_pack_form> quor_pack_forms() noexcept;

// Pack as quor_pack_rgb and quor_pack_gray do, turning the picture TURNS
// quarter turns clockwise (0 to 3). WIDTH and HEIGHT are the source's; an
// odd number of turns swaps them in DST.
void quor_pack_rgb_turned(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                          size_t stride, int turns) noexcept;
void quor_pack_gray_turned(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                           size_t stride, int turns) noexcept;

constexpr size_t quor_ppm_header_max = 48;
constexpr size_t quor_tiff_header_size = 128;
// Writes the P6 header into BUF (quor_ppm_header_max bytes); returns its length.
size_t quor_ppm_header(char *buf, int width, int height) noexcept;
// Writes the 128-byte TIFF header for one uncompressed RGB strip.
void quor_tiff_header(uint8_t *buf, uint32_t width, uint32_t height) noexcept;

// ---- Lisp function bodies --------------------------------------------------

#define QUOR_DECLARE_BODY(name) \
  emacs_value name(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *data) noexcept;
QUOR_DECLARE_BODY(f_available_p)
QUOR_DECLARE_BODY(f_version)
QUOR_DECLARE_BODY(f_create)
QUOR_DECLARE_BODY(f_destroy)
QUOR_DECLARE_BODY(f_command)
QUOR_DECLARE_BODY(f_set_property)
QUOR_DECLARE_BODY(f_get_property)
QUOR_DECLARE_BODY(f_poll_events)
QUOR_DECLARE_BODY(f_frame_ready_p)
QUOR_DECLARE_BODY(f_render_ppm)
QUOR_DECLARE_BODY(f_render_tiff)
QUOR_DECLARE_BODY(f_render_canvas)
QUOR_DECLARE_BODY(f_render_raw)
#undef QUOR_DECLARE_BODY
