// A second module that hands out user pointers of its own, so that tests
// can give the player functions a user pointer they did not make.
#include <emacs-module.h>

extern "C" {
__attribute__((visibility("default"))) int plugin_is_GPL_compatible;
}

namespace {

int payload[64];  // never freed, never written by anyone

void foreign_finalize(void *) noexcept {}

emacs_value make_foreign(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  bool bare = env->is_not_nil(env, args[0]);
  return env->make_user_ptr(env, bare ? nullptr : foreign_finalize, payload);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int emacs_module_init(
    emacs_runtime *runtime) noexcept {
  emacs_env *env = runtime->get_environment(runtime);
  emacs_value fn = env->make_function(
      env, 1, 1, make_foreign,
      "Return a user pointer; with non-nil BARE, one without finalizer.", nullptr);
  emacs_value args[] = {env->intern(env, "quor-test-foreign-user-ptr"), fn};
  env->funcall(env, env->intern(env, "defalias"), 2, args);
  return 0;
}
