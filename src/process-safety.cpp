// quor-video-mpv: process safety: Emacs kept able to run and to exit
// beside libmpv's threads.
//
// libmpv runs threads of its own inside Emacs, and three things the
// process has only one of meet them there:
// - Emacs's signal handlers, which run kill-emacs on the main thread even
//   while it is inside a libmpv call that holds libmpv's locks: every call
//   that may take one is marked as in progress (quor_mpv_call, in the
//   header), and module functions then leave libmpv alone.
// - exit(), which runs every library's destructors: while libmpv's threads
//   may hold the locks those take, the process ends without them.
// - Xlib's error handlers, which libmpv's X11 outputs take over and which
//   would end Emacs from libmpv's thread: dispatchers keep them Emacs's.
#include "quor-video-mpv.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#endif

// ---- Calls into libmpv in progress (see quor_mpv_call) ---------------------

std::atomic<int> quor_mpv_calls_in_progress{0};

// ---- The exit --------------------------------------------------------------

namespace {

// libmpv handles made and not yet destroyed: while one lives, so do
// libmpv's threads.
std::atomic<int> live_handles{0};

}  // namespace

mpv_handle *quor_mpv_create_handle() noexcept {
  mpv_handle *mpv = quor_mpv_call(g_mpv.mpv_create);
  if (mpv) ++live_handles;
  return mpv;
}

void quor_mpv_destroy_handle(mpv_handle *mpv) noexcept {
  quor_mpv_call(g_mpv.mpv_terminate_destroy, mpv);
  --live_handles;
}

#if defined(__GLIBC__)

namespace {

// Emacs ends on SIGTERM and SIGHUP by running kill-emacs inside the signal
// handler: its Lisp hooks and auto-saving, then exit(). exit() runs every
// library's destructors, still inside the handler, while the code the
// signal interrupted may hold locks those destructors take. libGLX, which
// libmpv and Emacs's GTK load, waits in its destructor for the X display
// lock that an interrupted Xlib call holds, forever, and a video keeps
// Emacs in Xlib much of the time. So an exit from such a handler ends the
// process right after Emacs's own cleanup, as the signal's default action
// would have. So does any exit while a player lives: the destructors would
// run beside libmpv's threads, and wait for the locks those hold (the
// dynamic loader's, a display's) or pull their libraries from under them.
bool exiting_from_signal_handler() noexcept {
  // The handler reset the signal to its default action, and the signal
  // stays blocked until the handler returns.
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
        sigismember(&blocked, sig) == 1)
      return true;
  }
  return false;
}

void end_unsafe_exit_at_once(int status, void *) noexcept {
  if (!exiting_from_signal_handler() && live_handles == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

void quor_end_unsafe_exits_at_once() noexcept { on_exit(end_unsafe_exit_at_once, nullptr); }

#else

void quor_end_unsafe_exits_at_once() noexcept {}

#endif

// ---- Xlib's error handlers -------------------------------------------------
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
// Xlib has one handler per process for a lost connection too, which Emacs
// sets: it ends Emacs, or leaves it by a non-local exit into Emacs's own
// stack. Run on libmpv's thread, when libmpv's own connection dies (its
// window killed, say), that exit lands on the wrong stack and aborts
// Emacs. So a second dispatcher hands a connection lost on Emacs's thread
// to Emacs, as before, and keeps any other thread: a connection opened
// off Emacs's thread gets an exit handler that returns, where Xlib's
// would exit the process (Xlib reads it before the handler runs, so it is
// set as the connection opens, from the hook Xlib calls to give each new
// connection its lock). Yet libmpv's thread cannot go on either: Xlib
// fills a dead connection's buffer and then crashes, and libmpv polls the
// closed socket without end. So the thread waits in the handler until a
// player is torn down, as its player must be: Xlib does not say which
// player a connection was, so every player drawing into a window that
// was made before the loss is shut down (player.cpp). Released, the
// thread leaves at once, making only the few X calls of its output's end.
//
// Xlib is never linked: its entry points are looked up in the process, and
// where Emacs has no Xlib (a terminal Emacs, Windows, macOS), or an Xlib
// without those per-connection exit handlers, nothing happens. All calls
// come from Emacs's main thread, but the handlers, which run where Xlib
// calls them.

#if defined(_WIN32) || defined(__APPLE__)

void quor_guard_x_errors() noexcept {}
uint64_t quor_x_connections_lost() noexcept { return 0; }
void quor_release_x_threads() noexcept {}

#else

namespace {

// Xlib's types, as far as a handler sees them.
using x_error_handler = int (*)(void *display, void *event);
using x_set_error_handler = x_error_handler (*)(x_error_handler);
using x_io_error_handler = int (*)(void *display);
using x_set_io_error_handler = x_io_error_handler (*)(x_io_error_handler);
using x_io_error_exit_handler = void (*)(void *display, void *data);
using x_set_io_error_exit_handler = void (*)(void *display, x_io_error_exit_handler, void *data);
using x_display_hook = int (*)(void *display);

x_set_error_handler set_handler;
x_error_handler emacs_handler;
x_set_io_error_handler set_io_handler;
x_io_error_handler emacs_io_handler;
x_set_io_error_exit_handler set_exit_handler;
// Xlib's hook that gives each new connection its lock, and what it held.
x_display_hook *display_hook;
x_display_hook xlib_display_hook;
pthread_t emacs_thread;
bool looked_up;

bool on_emacs_thread() noexcept { return pthread_equal(pthread_self(), emacs_thread); }

int dispatch(void *display, void *event) {
  if (emacs_handler && on_emacs_thread()) return emacs_handler(display, event);
  return 0;
}

// Never destroyed: a thread may still wait on them while the process exits.
pthread_mutex_t parked_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t parked_wake = PTHREAD_COND_INITIALIZER;
uint64_t releases;
std::atomic<uint64_t> losses{0};
// Set on a thread once released: the end of its output meets the same
// dead connection, and must not wait again.
thread_local bool released;

int dispatch_io(void *display) {
  if (on_emacs_thread()) return emacs_io_handler ? emacs_io_handler(display) : 0;
  if (released) return 0;
  pthread_mutex_lock(&parked_mutex);
  ++losses;
  uint64_t seen = releases;
  while (releases == seen) pthread_cond_wait(&parked_wake, &parked_mutex);
  pthread_mutex_unlock(&parked_mutex);
  released = true;
  return 0;
}

void keep_going(void *, void *) {}

int open_display(void *display) {
  int status = xlib_display_hook(display);
  if (status == 0 && !on_emacs_thread()) set_exit_handler(display, keep_going, nullptr);
  return status;
}

// The base address of the library that holds ADDRESS, or null.
const void *library_of(const void *address) noexcept {
  Dl_info info{};
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

// True when HANDLER is Emacs's (or its toolkit's): neither Xlib's default,
// which lives in Xlib, nor libmpv's.
bool hosts(const void *handler) noexcept {
  const void *library = library_of(handler);
  if (!library) return false;
  if (library == library_of(reinterpret_cast<const void *>(set_handler))) return false;
  return !g_mpv.loaded ||
         library != library_of(reinterpret_cast<const void *>(g_mpv.mpv_create));
}

void look_up() noexcept {
  looked_up = true;
  set_handler = reinterpret_cast<x_set_error_handler>(dlsym(RTLD_DEFAULT, "XSetErrorHandler"));
  set_io_handler =
      reinterpret_cast<x_set_io_error_handler>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
  set_exit_handler = reinterpret_cast<x_set_io_error_exit_handler>(
      dlsym(RTLD_DEFAULT, "XSetIOErrorExitHandler"));
  display_hook = static_cast<x_display_hook *>(dlsym(RTLD_DEFAULT, "_XInitDisplayLock_fn"));
  emacs_thread = pthread_self();
}

}  // namespace

uint64_t quor_x_connections_lost() noexcept { return losses; }

void quor_release_x_threads() noexcept {
  pthread_mutex_lock(&parked_mutex);
  ++releases;
  pthread_cond_broadcast(&parked_wake);
  pthread_mutex_unlock(&parked_mutex);
}

void quor_guard_x_errors() noexcept {
  if (!looked_up) look_up();
  if (!set_handler) return;
  x_error_handler previous = set_handler(dispatch);
  // Emacs may install its handler late, once it opens a display; libmpv's
  // and Xlib's default one are never taken for it.
  if (previous != dispatch && hosts(reinterpret_cast<const void *>(previous)))
    emacs_handler = previous;
  // Without exit handlers, returning from a lost connection exits the
  // process: Emacs's handler is better than that.
  if (!set_io_handler || !set_exit_handler || !display_hook) return;
  // Xlib 1.8 is told of threads as it loads, and has the hook before
  // libmpv runs: the first call takes it, before any player is made. An
  // older Xlib is told by libmpv, just before its first connection opens:
  // the hook comes at the next call, and that connection, without the
  // exit handler, still ends Emacs when it is lost.
  if (!xlib_display_hook && *display_hook) {
    xlib_display_hook = *display_hook;
    *display_hook = open_display;
  }
  if (!xlib_display_hook) return;
  x_io_error_handler previous_io = set_io_handler(dispatch_io);
  if (previous_io != dispatch_io && hosts(reinterpret_cast<const void *>(previous_io)))
    emacs_io_handler = previous_io;
}

#endif
