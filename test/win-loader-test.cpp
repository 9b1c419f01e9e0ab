// The loader's Windows branch, run under Wine by windows-check.sh: the
// module's sources linked into a program that loads fake media libraries
// (test/fake-mpv.cpp built as DLLs) by path, through the environment and
// under the default names.
// Usage: win-loader-test COMPLETE.dll INCOMPLETE.dll   (full paths)
#include "quor-video-mpv.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int passed, failed;

void check(bool ok, const char *what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  (ok ? passed : failed)++;
}

// True while a module of this file name is mapped into the process.
bool resident(const char *path) {
  const char *base = std::strrchr(path, '\\');
  base = base ? base + 1 : path;
  return GetModuleHandleA(base) != nullptr;
}

void set_library_variable(const char *value) {
  _putenv_s("QUOR_VIDEO_MPV_LIBRARY", value ? value : "");
}

std::wstring widen(const char *text, UINT code_page) {
  std::wstring wide(static_cast<size_t>(MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(code_page, 0, text, -1, wide.data(), static_cast<int>(wide.size()));
  wide.pop_back();
  return wide;
}

std::string utf8(const std::wstring &wide) {
  std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), static_cast<int>(text.size()),
                      nullptr, nullptr);
  text.pop_back();
  return text;
}

// Unloads what the loader loaded, so that the next case starts afresh.
void forget_library() {
  if (g_mpv.loaded) {
    std::printf("   loaded, version %lu\n", g_mpv.mpv_client_api_version());
    FreeLibrary(static_cast<HMODULE>(g_mpv.module));
  }
  g_mpv = quor_mpv_api{};
}

// A copy of LIBRARY in a directory whose name no single-byte code page
// holds; returns the copy's path in UTF-8, as Lisp would pass it.
std::string copy_to_unicode_directory(const char *library) {
  std::wstring source = widen(library, CP_ACP);
  std::wstring dir = source.substr(0, source.find_last_of(L'\\')) + L"\\\u00fcn\u00ef-\u20ac-\u65e5";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring copy = dir + L"\\fake-mpv-copy.dll";
  if (!CopyFileW(source.c_str(), copy.c_str(), FALSE)) return {};
  return utf8(copy);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COMPLETE.dll INCOMPLETE.dll\n", argv[0]);
    return 2;
  }
  const char *complete = argv[1], *incomplete = argv[2];
  std::printf("code page %u\n", GetACP());

  set_library_variable(nullptr);
  check(!quor_mpv_ensure_loaded(nullptr), "no library under the default names");
  check(!quor_mpv_try_load_one(nullptr) && !quor_mpv_try_load_one(""),
        "no name, no library");
  check(!quor_mpv_try_load_one("C:\\no\\such\\libmpv-2.dll"), "a missing file is refused");

  HMODULE held = LoadLibraryA(incomplete);
  check(held && resident(incomplete), "a library loaded shows as resident");
  FreeLibrary(held);
  check(!quor_mpv_try_load_one(incomplete), "a library without every entry point is refused");
  check(!resident(incomplete), "... and released again");
  set_library_variable(incomplete);
  check(!quor_mpv_ensure_loaded(nullptr), "the environment naming it is refused too");
  check(!resident(incomplete), "... and released again");
  check(!quor_mpv_ensure_loaded(incomplete), "so is a path naming it");
  check(!g_mpv.loaded && !resident(complete), "nothing is loaded yet");

  // Lisp passes file names in UTF-8, whatever the local code page, and
  // the environment can hold any name.
  std::string unicode_copy = copy_to_unicode_directory(complete);
  check(!unicode_copy.empty(), "the library is copied to a directory named in Unicode");
  check(quor_mpv_try_load_one(unicode_copy.c_str()), "a UTF-8 path outside the code page loads");
  forget_library();
  SetEnvironmentVariableW(L"QUOR_VIDEO_MPV_LIBRARY", widen(unicode_copy.c_str(), CP_UTF8).c_str());
  check(quor_mpv_ensure_loaded(nullptr), "so does the environment naming it");
  forget_library();

  set_library_variable(complete);
  check(quor_mpv_ensure_loaded(nullptr), "the environment's path loads");
  check(g_mpv.loaded && g_mpv.module == GetModuleHandleA("fake-mpv.dll"),
        "... the named library");
  check(g_mpv.mpv_client_api_version() == ((9ul << 16) | 1),
        "its version is the fake's, 589825");
  check(std::strcmp(g_mpv.mpv_error_string(MPV_ERROR_COMMAND), "fake: command failed") == 0,
        "entry points resolve to the library's own");
  mpv_handle *handle = g_mpv.mpv_create();
  check(handle != nullptr, "a handle can be made through it");
  if (handle) g_mpv.mpv_terminate_destroy(handle);

  set_library_variable(incomplete);
  check(quor_mpv_ensure_loaded(incomplete) && g_mpv.module == GetModuleHandleA("fake-mpv.dll"),
        "once loaded, the library stays whatever is named later");
  check(!resident(incomplete), "... and the one named is never opened");

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
