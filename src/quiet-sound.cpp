// quor-video-mpv: keeping the sound libraries off Emacs's terminal.
//
// libmpv opens a sound output, in its own threads, at each file it plays.
// The libraries behind the outputs write what they find wrong straight to
// fd 2, past libmpv's own messages (which terminal=no keeps quiet): where
// no sound server or device is there, PipeWire two lines and ALSA ten, at
// each open. In a terminal Emacs fd 2 is the terminal Emacs draws on, and
// those lines land over its screen until it is redrawn.
//
// Each library is quieted at its own switch, and nothing else is: PipeWire
// by its log level, read from the environment when libmpv first opens it;
// ALSA by its error handler, one per process; sndio, whose way to a device
// through ALSA prints its failures unasked, by being pointed at its own
// server alone (libmpv tries ALSA itself before sndio, so that way never
// finds a device libmpv did not). Emacs's play-sound puts
// ALSA's default one back after each sound, so it is set anew before
// each player. fd 2 stays as it is, for Emacs and for everything else.
#include "quor-video-mpv.h"

#if !defined(_WIN32)
#include <dlfcn.h>

#include <cstdlib>
#endif

namespace {

#if !defined(_WIN32)
// ALSA's snd_lib_error_handler_t, and snd_lib_error_set_handler: ALSA's
// headers need not be there where the module builds.
using alsa_error_handler = void (*)(const char *file, int line, const char *function, int err,
                                    const char *format, ...);
using alsa_set_error_handler = int (*)(alsa_error_handler);

void drop_alsa_error(const char *, int, const char *, int, const char *, ...) {}

bool environment_set = false;
#endif

}  // namespace

void quor_quiet_sound_libraries() noexcept {
#if !defined(_WIN32)
  // Once, before libmpv's first player, so before any thread of libmpv
  // reads the environment. A level the user chose stays. Emacs's
  // subprocesses get process-environment, which this leaves alone.
  if (!environment_set) {
    environment_set = true;
    setenv("PIPEWIRE_DEBUG", "0", 0);
    setenv("AUDIODEVICE", "snd/default", 0);
  }
  // Looked up among libmpv's own libraries: a libmpv without ALSA has none.
  auto set_handler = reinterpret_cast<alsa_set_error_handler>(
      dlsym(g_mpv.module, "snd_lib_error_set_handler"));
  if (set_handler) set_handler(drop_alsa_error);
#endif
}
