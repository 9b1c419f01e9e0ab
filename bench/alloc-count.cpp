// Preloaded into Emacs (LD_PRELOAD): writes a line "quor-alloc KIND SIZE"
// to standard error for every allocation whose caller lies in the module
// (a loaded object named quor-video-mpv*). The module runs on Emacs's main
// thread only, so these lines fall in order between the lines the Lisp
// loop prints, and bench/alloc-count.sh counts them per frame.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

bool from_module(void *caller) noexcept {
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return false;
  const char *slash = std::strrchr(info.dli_fname, '/');
  return std::strncmp(slash ? slash + 1 : info.dli_fname, "quor-video-mpv", 14) == 0;
}

// No stdio: it may allocate.
void note(const char *kind, size_t size, void *caller) noexcept {
  if (!from_module(caller)) return;
  char line[80] = "quor-alloc ";
  size_t n = std::strlen(line);
  for (const char *k = kind; *k && n < 40;) line[n++] = *k++;
  line[n++] = ' ';
  char digits[24];
  size_t d = 0;
  do digits[d++] = static_cast<char>('0' + size % 10); while ((size /= 10) != 0);
  while (d) line[n++] = digits[--d];
  line[n++] = '\n';
  ssize_t ignored = write(2, line, n);
  (void)ignored;
}

void *checked(void *block) {
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

void *malloc(size_t size) noexcept {
  note("malloc", size, CALLER);
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
  note("calloc", count * size, CALLER);
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) noexcept {
  note("realloc", size, CALLER);
  return __libc_realloc(block, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
  note("aligned_alloc", size, CALLER);
  return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size) noexcept {
  note("memalign", size, CALLER);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
  note("posix_memalign", size, CALLER);
  void *block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"

// Through libstdc++'s own operator new the caller would be libstdc++.
void *operator new(size_t size) {
  note("new", size, CALLER);
  return checked(__libc_malloc(size ? size : 1));
}

void *operator new[](size_t size) {
  note("new[]", size, CALLER);
  return checked(__libc_malloc(size ? size : 1));
}

void *operator new(size_t size, const std::nothrow_t &) noexcept {
  note("new", size, CALLER);
  return __libc_malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  note("new[]", size, CALLER);
  return __libc_malloc(size ? size : 1);
}

void *operator new(size_t size, std::align_val_t alignment) {
  note("new", size, CALLER);
  return checked(__libc_memalign(static_cast<size_t>(alignment), size ? size : 1));
}

void *operator new[](size_t size, std::align_val_t alignment) {
  note("new[]", size, CALLER);
  return checked(__libc_memalign(static_cast<size_t>(alignment), size ? size : 1));
}
