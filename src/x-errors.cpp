// quor-video-mpv: keeping Xlib's error handler Emacs's.
//
// Xlib has one error handler per process. An X build of Emacs installs its
// own and counts on it: it provokes some errors on purpose and catches
// them. libmpv's X11 video outputs (a player drawing into a window of the
// frame) install libmpv's handler when they open and, when they close,
// Xlib's default one, which exits the process at the next error. The
// module keeps a dispatcher installed instead: an error raised on Emacs's
// thread goes to the handler Emacs had, one raised on libmpv's threads is
// dropped, as libmpv's own handler would only have logged it. The
// dispatcher goes back in before libmpv can open an output, after a player
// is torn down, and at each poll, since an output opens or closes on
// libmpv's own thread.
//
// Xlib is never linked: its entry point is looked up in the process, and
// where Emacs has no Xlib (a terminal Emacs, Windows, macOS) nothing
// happens. All calls come from Emacs's main thread.
#include "quor-video-mpv.h"

#if defined(_WIN32) || defined(__APPLE__)

void quor_guard_x_errors() noexcept {}

#else

#include <dlfcn.h>
#include <pthread.h>

namespace {

// Xlib's types, as far as a handler sees them.
using x_error_handler = int (*)(void *display, void *event);
using x_set_error_handler = x_error_handler (*)(x_error_handler);

x_set_error_handler set_handler;
x_error_handler emacs_handler;
pthread_t emacs_thread;
bool looked_up;

int dispatch(void *display, void *event) {
  if (emacs_handler && pthread_equal(pthread_self(), emacs_thread))
    return emacs_handler(display, event);
  return 0;
}

// The base address of the library that holds ADDRESS, or null.
const void *library_of(const void *address) noexcept {
  Dl_info info{};
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

// True when HANDLER is Emacs's (or its toolkit's): neither Xlib's default,
// which lives in Xlib, nor libmpv's.
bool hosts(x_error_handler handler) noexcept {
  const void *library = library_of(reinterpret_cast<const void *>(handler));
  if (!library) return false;
  if (library == library_of(reinterpret_cast<const void *>(set_handler))) return false;
  return !g_mpv.loaded ||
         library != library_of(reinterpret_cast<const void *>(g_mpv.mpv_create));
}

}  // namespace

void quor_guard_x_errors() noexcept {
  if (!looked_up) {
    looked_up = true;
    set_handler = reinterpret_cast<x_set_error_handler>(dlsym(RTLD_DEFAULT, "XSetErrorHandler"));
    emacs_thread = pthread_self();
  }
  if (!set_handler) return;
  x_error_handler previous = set_handler(dispatch);
  // Emacs may install its handler late, once it opens a display; libmpv's
  // and Xlib's default one are never taken for it.
  if (previous != dispatch && hosts(previous)) emacs_handler = previous;
}

#endif
