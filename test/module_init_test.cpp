// The entry point refuses a host older than Emacs 28 before it uses
// anything of it: the module calls environment functions that only Emacs
// 28's environment has, and an older one ends before them.
#include <emacs-module.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

int calls;

// Stands in for every environment function: counts, answers null.
void *touched() {
  ++calls;
  return nullptr;
}

int environments_asked;
emacs_env *host_env;

emacs_env *get_environment(emacs_runtime *) {
  ++environments_asked;
  return host_env;
}

using init_fn = int (*)(emacs_runtime *);

init_fn module_init() {
  static void *module = dlopen(QUOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  return module ? reinterpret_cast<init_fn>(dlsym(module, "emacs_module_init")) : nullptr;
}

// Runs emacs_module_init with a runtime of RUNTIME_SIZE whose environment
// declares ENV_SIZE; returns its answer.
int init_with(ptrdiff_t runtime_size, ptrdiff_t env_size) {
  // As big as the newest environment: only the declared size differs.
  std::vector<void *> slots(sizeof(emacs_env_28) / sizeof(void *) + 64,
                            reinterpret_cast<void *>(touched));
  host_env = reinterpret_cast<emacs_env *>(slots.data());
  host_env->size = env_size;
  host_env->private_members = nullptr;
  emacs_runtime runtime{};
  runtime.size = runtime_size;
  runtime.get_environment = get_environment;
  calls = environments_asked = 0;
  init_fn init = module_init();
  return init ? init(&runtime) : -1;
}

TEST(ModuleInit, RefusesAnOlderHostTouchingNothing) {
  struct host {
    const char *name;
    ptrdiff_t runtime_size, env_size;
    int environments;
  } hosts[] = {
      {"runtime smaller than Emacs 28's", sizeof(emacs_runtime) - 1, sizeof(emacs_env_28), 0},
      {"environment of Emacs 27", sizeof(emacs_runtime), sizeof(emacs_env_27), 1},
      {"environment of Emacs 25", sizeof(emacs_runtime), sizeof(emacs_env_25), 1},
  };
  for (const host &h : hosts) {
    SCOPED_TRACE(h.name);
    EXPECT_NE(init_with(h.runtime_size, h.env_size), 0);
    EXPECT_EQ(environments_asked, h.environments);
    EXPECT_EQ(calls, 0) << "environment functions called";
  }
}

TEST(ModuleInit, GoesOnWithEmacs28) {
  EXPECT_EQ(init_with(sizeof(emacs_runtime), sizeof(emacs_env_28)), 0);
  EXPECT_GT(calls, 0) << "the functions were not defined";
}

}  // namespace
