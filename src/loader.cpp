// quor-video-mpv: run-time loading of libmpv.
//
// `g_mpv` is filled once, from a library that offers every entry point, and
// then never changes: nothing unloads the library. A candidate that lacks
// an entry point is released at once and leaves `g_mpv` untouched.
#include "quor-video-mpv.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

quor_mpv_api g_mpv;

namespace {

// Default library names, most specific first. A build may name its own
// (the test suite uses names that exist nowhere to reach the no-library path).
#if defined(QUOR_MPV_CANDIDATES)
const char *const candidates[] = {QUOR_MPV_CANDIDATES};
#elif defined(_WIN32)
const char *const candidates[] = {"libmpv-2.dll", "mpv-2.dll", "libmpv.dll"};
#elif defined(__APPLE__)
const char *const candidates[] = {"libmpv.2.dylib", "libmpv.dylib"};
#else
const char *const candidates[] = {"libmpv.so.2", "libmpv.so"};
#endif

#if defined(_WIN32)
// Names come in UTF-8, from Lisp or from library_variable; the ANSI entry
// point would read them in the local code page and miss other scripts.
void *library_open(const char *name) noexcept {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (length <= 0) return nullptr;
  auto *wide = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(length)));
  if (!wide) return nullptr;
  HMODULE library = nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, length) == length)
    library = LoadLibraryW(wide);
  std::free(wide);
  return reinterpret_cast<void *>(library);
}

// $QUOR_VIDEO_MPV_LIBRARY in UTF-8 (the C library's copy is in the code page).
quor_cstring library_variable() noexcept {
  const wchar_t *name = L"QUOR_VIDEO_MPV_LIBRARY";
  DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
  if (length == 0) return nullptr;
  auto *wide = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * length));
  if (!wide) return nullptr;
  quor_cstring text;
  if (GetEnvironmentVariableW(name, wide, length) == length - 1) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 0) text.reset(static_cast<char *>(std::malloc(static_cast<size_t>(size))));
    if (text && WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.get(), size, nullptr, nullptr) != size)
      text.reset();
  }
  std::free(wide);
  return text;
}
void *library_symbol(void *library, const char *name) noexcept {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void library_close(void *library) noexcept {
  FreeLibrary(static_cast<HMODULE>(library));
}
#else
void *library_open(const char *name) noexcept {
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}
void *library_symbol(void *library, const char *name) noexcept {
  return dlsym(library, name);
}
void library_close(void *library) noexcept { dlclose(library); }

quor_cstring library_variable() noexcept {
  const char *value = std::getenv("QUOR_VIDEO_MPV_LIBRARY");
  return quor_cstring(value ? strdup(value) : nullptr);
}
#endif

// Resolves NAME into SLOT; false when the library lacks it.
template <class Fn>
bool resolve(void *library, const char *name, Fn &slot) noexcept {
  void *address = library_symbol(library, name);
  if (!address) return false;
  slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

bool quor_mpv_try_load_one(const char *file_name) noexcept {
  if (!file_name || !*file_name) return false;
  void *library = library_open(file_name);
  if (!library) return false;

  quor_mpv_api api{};
  api.module = library;
  api.loaded = 1;
  bool complete = true;
#define QUOR_MPV_RESOLVE(name) complete = complete && resolve(library, #name, api.name);
  QUOR_MPV_ENTRY_POINTS(QUOR_MPV_RESOLVE)
#undef QUOR_MPV_RESOLVE
  if (!complete) {
    library_close(library);
    return false;
  }
  g_mpv = api;
  quor_end_unsafe_exits_at_once();
  return true;
}

bool quor_mpv_ensure_loaded(const char *path) noexcept {
  if (g_mpv.loaded) return true;
  if (path && quor_mpv_try_load_one(path)) return true;
  if (quor_mpv_try_load_one(library_variable().get())) return true;
  for (const char *name : candidates)
    if (quor_mpv_try_load_one(name)) return true;
  return false;
}

emacs_value f_available_p(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                          void *) noexcept {
  quor_cstring path;
  if (nargs >= 1 && env->is_not_nil(env, args[0]))
    path.reset(quor_copy_lisp_string(env, args[0]));
  bool loaded = quor_mpv_ensure_loaded(path.get());
  return quor_sym(env, loaded ? "t" : "nil");
}

emacs_value f_version(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
  if (!quor_mpv_ensure_loaded(nullptr)) return quor_sym(env, "nil");
  auto version = static_cast<uint32_t>(g_mpv.mpv_client_api_version());
  return env->make_integer(env, version);
}
