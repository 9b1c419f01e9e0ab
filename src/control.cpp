// quor-video-mpv: playback control: commands, properties, node trees and
// events.
//
// Names and values pass through to libmpv unchanged. Commands always answer
// 0 or an error pair (CODE . MESSAGE); property writes answer t, an error
// pair when libmpv refuses, or nil for bad arguments; reads answer nil on
// any failure. Everything libmpv hands out is released before returning,
// and event polling never waits.
#include "quor-video-mpv.h"

#include <chrono>
#include <cstring>

namespace {

constexpr int64_t max_command_length = 64;
constexpr int events_per_poll = 128;

// The number in a libmpv enum field. A newer library (or a broken one) may
// store a value this build has no enumerator for, and loading that as the
// enum type is undefined: its bits are read as a plain integer instead.
template <class Enum>
int32_t enum_bits(const Enum &field) noexcept {
  static_assert(sizeof(Enum) == sizeof(int32_t));
  int32_t bits;
  std::memcpy(&bits, &field, sizeof bits);
  return bits;
}

emacs_value error_pair(emacs_env *env, int64_t code, const char *message) noexcept {
  return quor_call(env, "cons", env->make_integer(env, code), quor_make_str(env, message));
}

emacs_value library_error(emacs_env *env, int code) noexcept {
  return error_pair(env, code, g_mpv.mpv_error_string(code));
}

// Frees what libmpv wrote into a node.
struct node_guard {
  mpv_node node{};
  ~node_guard() { g_mpv.mpv_free_node_contents(&node); }
};

// The malloc'd argument vector of a command, with its string copies.
struct command_args {
  char **argv;
  int64_t count;
  ~command_args() {
    for (int64_t i = 0; i < count; ++i) std::free(argv[i]);
    std::free(argv);
  }
};

emacs_value node_list_to_lisp(emacs_env *env, const mpv_node_list *list,
                              bool is_map) noexcept {
  emacs_value result = env->intern(env, "nil");
  if (!list || list->num <= 0) return result;
  // Visit backwards and prepend, so the list keeps libmpv's element order.
  for (int i = list->num - 1; i >= 0; --i) {
    emacs_value item;
    if (is_map) {
      emacs_value key = quor_make_str(env, list->keys[i]);
      item = quor_call(env, "cons", key, quor_mpv_node_to_lisp(env, &list->values[i]));
    } else {
      item = quor_mpv_node_to_lisp(env, &list->values[i]);
    }
    result = quor_call(env, "cons", item, result);
  }
  return result;
}

// The event name kept for event number ID, or null for a dropped event.
const char *event_name(int32_t id) noexcept {
  switch (id) {
    case MPV_EVENT_SHUTDOWN: return "shutdown";
    case MPV_EVENT_START_FILE: return "start-file";
    case MPV_EVENT_END_FILE: return "end-file";
    case MPV_EVENT_FILE_LOADED: return "file-loaded";
    case MPV_EVENT_VIDEO_RECONFIG: return "video-reconfig";
    case MPV_EVENT_SEEK: return "seek";
    case MPV_EVENT_PLAYBACK_RESTART: return "playback-restart";
    default: return nullptr;
  }
}

const char *end_file_reason(int32_t reason) noexcept {
  switch (reason) {
    case MPV_END_FILE_REASON_EOF: return "eof";
    case MPV_END_FILE_REASON_STOP: return "stop";
    case MPV_END_FILE_REASON_QUIT: return "quit";
    case MPV_END_FILE_REASON_ERROR: return "error";
    case MPV_END_FILE_REASON_REDIRECT: return "redirect";
    default: return "other";
  }
}

// EVENT as kept for a later poll; false for an event polls drop.
bool kept_form(const mpv_event *event, quor_mpv_kept_event *kept) noexcept {
  int32_t id = enum_bits(event->event_id);
  if (!event_name(id)) return false;
  *kept = {id, 0, 0, 0};
  if (id == MPV_EVENT_END_FILE) {
    if (const auto *end = static_cast<const mpv_event_end_file *>(event->data)) {
      kept->has_end = 1;
      kept->reason = enum_bits(end->reason);
      kept->error = end->error;
    }
  }
  return true;
}

// The event item for the kept event EVENT.
emacs_value event_item(emacs_env *env, const quor_mpv_kept_event &event) noexcept {
  emacs_value head = env->intern(env, ":event");
  emacs_value name = env->intern(env, event_name(event.id));
  if (event.id != MPV_EVENT_END_FILE) return quor_call(env, "list", head, name);

  const char *reason = "other";
  emacs_value error = env->intern(env, "nil");
  if (event.has_end) {
    reason = end_file_reason(event.reason);
    if (event.reason == MPV_END_FILE_REASON_ERROR && event.error < 0)
      error = quor_make_str(env, g_mpv.mpv_error_string(event.error));
  }
  return quor_call(env, "list", head, name, env->intern(env, ":reason"),
                   env->intern(env, reason), env->intern(env, ":error"), error);
}

// Keeps EVENT for PLAYER's next poll, unless polls drop it. Callers look
// for room before they take an event off libmpv's queue.
void keep_event(quor_mpv_player *player, const mpv_event *event) noexcept {
  quor_mpv_kept_event kept;
  if (!kept_form(event, &kept) || player->kept_count == quor_mpv_kept_max) return;
  player->kept[(player->kept_first + player->kept_count) % quor_mpv_kept_max] = kept;
  ++player->kept_count;
}

// True when EVENT answers the patient read PLAYER still waits for; that read
// is then answered.
bool answers_unanswered(quor_mpv_player *player, const mpv_event *event) noexcept {
  if (enum_bits(event->event_id) != MPV_EVENT_GET_PROPERTY_REPLY) return false;
  if (event->reply_userdata == player->unanswered) player->unanswered = 0;
  return true;
}

// The value of a property libmpv sent in a reply.
emacs_value reply_value(emacs_env *env, const mpv_event *event) noexcept {
  emacs_value nil = env->intern(env, "nil");
  const auto *property = static_cast<const mpv_event_property *>(event->data);
  if (event->error < 0 || !property || !property->data) return nil;
  switch (enum_bits(property->format)) {
    case MPV_FORMAT_STRING:
      return quor_make_str(env, *static_cast<char **>(property->data));
    case MPV_FORMAT_FLAG:
      return *static_cast<int *>(property->data) ? env->intern(env, "t") : nil;
    case MPV_FORMAT_INT64:
      return env->make_integer(env, *static_cast<int64_t *>(property->data));
    case MPV_FORMAT_DOUBLE:
      return env->make_float(env, *static_cast<double *>(property->data));
    case MPV_FORMAT_NODE:
      return quor_mpv_node_to_lisp(env, static_cast<mpv_node *>(property->data));
    default:
      return nil;
  }
}

// PLAYER's property NAME in FORMAT, waiting at most PATIENCE seconds for
// libmpv's core, which answers reads only between its own tasks: one that
// draws subtitles for seconds keeps every synchronous read, and so Emacs,
// waiting. The answer is `busy' when it does not come in time, and at once
// while an earlier patient read is still unanswered; events taken off the
// queue meanwhile are kept for the next poll.
emacs_value patient_read(emacs_env *env, quor_mpv_player *player, const char *name,
                         mpv_format format, double patience) noexcept {
  emacs_value busy = env->intern(env, "busy");
  while (player->unanswered) {
    // An event taken with no room left to keep it would be lost.
    if (player->kept_count == quor_mpv_kept_max) return busy;
    const mpv_event *event = quor_mpv_call(g_mpv.mpv_wait_event, player->mpv, 0);
    if (!event || enum_bits(event->event_id) == MPV_EVENT_NONE) return busy;
    if (!answers_unanswered(player, event)) keep_event(player, event);
  }
  uint64_t request = ++player->last_request;
  if (quor_mpv_call(g_mpv.mpv_get_property_async, player->mpv, request, name, format) < 0)
    return env->intern(env, "nil");
  player->unanswered = request;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  for (;;) {
    std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0 || player->kept_count == quor_mpv_kept_max) return busy;
    const mpv_event *event = quor_mpv_call(g_mpv.mpv_wait_event, player->mpv, left.count());
    if (!event) return busy;
    if (enum_bits(event->event_id) == MPV_EVENT_GET_PROPERTY_REPLY &&
        event->reply_userdata == request) {
      player->unanswered = 0;
      return reply_value(env, event);
    }
    if (!answers_unanswered(player, event)) keep_event(player, event);
  }
}

mpv_format format_of(emacs_env *env, emacs_value selector) noexcept {
  auto selects = [&](const char *kind) { return env->eq(env, selector, env->intern(env, kind)); };
  if (selects("string")) return MPV_FORMAT_STRING;
  if (selects("bool")) return MPV_FORMAT_FLAG;
  if (selects("int")) return MPV_FORMAT_INT64;
  if (selects("float")) return MPV_FORMAT_DOUBLE;
  return MPV_FORMAT_NODE;
}

constexpr double max_patience = 10.0;

}  // namespace

emacs_value quor_mpv_node_to_lisp(emacs_env *env, const mpv_node *node) noexcept {
  emacs_value nil = env->intern(env, "nil");
  emacs_value t = env->intern(env, "t");
  if (!node) return nil;
  switch (enum_bits(node->format)) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
      return quor_make_str(env, node->u.string);
    case MPV_FORMAT_FLAG:
      return node->u.flag ? t : nil;
    case MPV_FORMAT_INT64:
      return env->make_integer(env, node->u.int64);
    case MPV_FORMAT_DOUBLE:
      return env->make_float(env, node->u.double_);
    case MPV_FORMAT_NODE_ARRAY:
      return node_list_to_lisp(env, node->u.list, false);
    case MPV_FORMAT_NODE_MAP:
      return node_list_to_lisp(env, node->u.list, true);
    case MPV_FORMAT_BYTE_ARRAY: {
      const mpv_byte_array *bytes = node->u.ba;
      if (!bytes || !bytes->data) return nil;
      return env->make_unibyte_string(env, static_cast<const char *>(bytes->data),
                                      static_cast<ptrdiff_t>(bytes->size));
    }
    default:  // none, a bare node, and formats this module does not know
      return nil;
  }
}

emacs_value f_command(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  quor_mpv_player *player = quor_mpv_usable(env, args[0]);
  if (!player) return error_pair(env, MPV_ERROR_UNINITIALIZED, "uninitialized");

  int64_t count = env->extract_integer(env, quor_call(env, "length", args[1]));
  if (count < 1 || count > max_command_length)
    return error_pair(env, MPV_ERROR_INVALID_PARAMETER, "invalid command length");

  // The last slot stays null: libmpv's terminator.
  auto **argv = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  if (!argv) return error_pair(env, MPV_ERROR_NOMEM, "out of memory");
  command_args command{argv, count};

  emacs_value rest = args[1];
  for (int64_t i = 0; i < count; ++i) {
    argv[i] = quor_copy_lisp_string(env, quor_call(env, "car", rest));
    if (!argv[i])
      return error_pair(env, MPV_ERROR_INVALID_PARAMETER, "command args must be strings");
    rest = quor_call(env, "cdr", rest);
  }
  int result = quor_mpv_call(g_mpv.mpv_command, player->mpv, const_cast<const char **>(argv));
  if (result >= 0) return env->make_integer(env, 0);
  return library_error(env, result);
}

emacs_value f_set_property(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  emacs_value nil = env->intern(env, "nil");
  quor_mpv_player *player = quor_mpv_usable(env, args[0]);
  if (!player) return nil;
  quor_cstring name(quor_copy_lisp_string(env, args[1]));
  if (!name) return nil;

  auto write = [&](mpv_format format, void *data) {
    return quor_mpv_call(g_mpv.mpv_set_property, player->mpv, name.get(), format, data);
  };
  emacs_value value = args[2];
  emacs_value type = env->type_of(env, value);
  int result;
  if (!env->is_not_nil(env, value) || env->eq(env, value, env->intern(env, "t"))) {
    int flag = env->is_not_nil(env, value) ? 1 : 0;
    result = write(MPV_FORMAT_FLAG, &flag);
  } else if (env->eq(env, type, env->intern(env, "integer"))) {
    int64_t number = env->extract_integer(env, value);
    // Beyond 64 bits Emacs records overflow-error and hands back 0, which
    // must not be written; a true 0 is eq to a fresh 0.
    if (number == 0 && !env->eq(env, value, env->make_integer(env, 0))) return nil;
    result = write(MPV_FORMAT_INT64, &number);
  } else if (env->eq(env, type, env->intern(env, "float"))) {
    double number = env->extract_float(env, value);
    result = write(MPV_FORMAT_DOUBLE, &number);
  } else {
    quor_cstring text(quor_copy_lisp_string(env, value));
    if (!text) return nil;
    result = quor_mpv_call(g_mpv.mpv_set_property_string, player->mpv, name.get(), text.get());
  }
  if (result >= 0) return env->intern(env, "t");
  return library_error(env, result);
}

emacs_value f_get_property(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                           void *) noexcept {
  emacs_value nil = env->intern(env, "nil");
  quor_mpv_player *player = quor_mpv_usable(env, args[0]);
  if (!player) return nil;
  quor_cstring name(quor_copy_lisp_string(env, args[1]));
  if (!name) return nil;

  emacs_value selector = (nargs > 2 && env->is_not_nil(env, args[2]))
                             ? args[2] : env->intern(env, "node");
  // (TYPE . SECONDS): a read that waits for libmpv no longer than that.
  if (env->is_not_nil(env, quor_call(env, "consp", selector))) {
    emacs_value seconds = quor_call(env, "cdr", selector);
    if (env->is_not_nil(env, quor_call(env, "numberp", seconds))) {
      double patience = env->extract_float(env, quor_call(env, "float", seconds));
      if (!(patience >= 0)) patience = 0;  // NaN too
      return patient_read(env, player, name.get(),
                          format_of(env, quor_call(env, "car", selector)),
                          patience < max_patience ? patience : max_patience);
    }
  }
  auto selects = [&](const char *kind) { return env->eq(env, selector, env->intern(env, kind)); };
  auto read = [&](mpv_format format, void *data) {
    return quor_mpv_call(g_mpv.mpv_get_property, player->mpv, name.get(), format, data) >= 0;
  };

  if (selects("string")) {
    char *text = quor_mpv_call(g_mpv.mpv_get_property_string, player->mpv, name.get());
    if (!text) return nil;
    emacs_value result = quor_make_text(env, text, std::strlen(text));
    g_mpv.mpv_free(text);
    return result;
  }
  if (selects("bool")) {
    int flag = 0;
    if (!read(MPV_FORMAT_FLAG, &flag)) return nil;
    return flag ? env->intern(env, "t") : nil;
  }
  if (selects("int")) {
    int64_t number = 0;
    if (!read(MPV_FORMAT_INT64, &number)) return nil;
    return env->make_integer(env, number);
  }
  if (selects("float")) {
    double number = 0;
    if (!read(MPV_FORMAT_DOUBLE, &number)) return nil;
    return env->make_float(env, number);
  }
  mpv_node node{};
  if (!read(MPV_FORMAT_NODE, &node)) return nil;
  node_guard guard{node};
  return quor_mpv_node_to_lisp(env, &guard.node);
}

emacs_value f_poll_events(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
  emacs_value items = env->intern(env, "nil");
  quor_mpv_player *player = quor_mpv_usable(env, args[0]);
  if (!player) return quor_mpv_lost_events(env, args[0]);
  // An X11 video output opens and closes on libmpv's thread, taking over
  // Xlib's error handler; each poll takes it back.
  quor_guard_x_errors();
  // Those a patient read took off libmpv's queue came first.
  for (; player->kept_count > 0; --player->kept_count) {
    items = quor_call(env, "cons", event_item(env, player->kept[player->kept_first]), items);
    player->kept_first = (player->kept_first + 1) % quor_mpv_kept_max;
  }
  // Dropped events count too: a flood cannot keep Emacs here.
  for (int budget = events_per_poll; budget > 0; --budget) {
    const mpv_event *event = quor_mpv_call(g_mpv.mpv_wait_event, player->mpv, 0);
    if (!event || enum_bits(event->event_id) == MPV_EVENT_NONE) break;
    quor_mpv_kept_event kept;
    if (!answers_unanswered(player, event) && kept_form(event, &kept))
      items = quor_call(env, "cons", event_item(env, kept), items);
  }
  return quor_call(env, "nreverse", items);
}
