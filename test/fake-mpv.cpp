// A stand-in for libmpv that the module loads by path in tests, for what the
// real library cannot produce on demand: floods of events, refused writes,
// failing entry points, exact call order and render buffer reuse.
//
// Tests drive it through the module itself:
//   commands   fake-queue ID COUNT            queue COUNT events of number ID
//              fake-queue-end-file REASON ERR  queue an end-file event
//              fake-queue-end-file-nodata      queue an end-file event without data
//              fake-fail ENTRY                 the next call of ENTRY fails
//              fake-update [COUNT]             fire the update callback, mark a frame
//              fake-update-thread start|stop   fire it from a thread, as fast as it can
//              fake-clear-log                  forget the call log
//              fake-refuse                     fails with MPV_ERROR_COMMAND
//              fake-raise SIGNAL               raises SIGNAL holding the library's lock
//              fake-busy                       the library's teardown at process exit
//                                              waits for this handle to be destroyed
//              fake-hold-replies on|off        hold back the answers to asynchronous
//                                              reads, as a busy core does, or let them go
//   properties fake-log      the call log, one call a line
//              fake-live     handles, render contexts, nodes and strings not yet released
//              fake-node-*   fixed value trees (see node_fixture)
//              ro-*          refuse every write
//   Any other command succeeds; other properties are stored as written.
// When the library's teardown finishes, it writes "ran" to the file named
// by $QUOR_FAKE_UNLOAD_MARK, if set.
#include <mpv/client.h>
#include <mpv/render.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long fake_version = (9ul << 16) | 1;  // distinct from any real libmpv

std::mutex lock;
std::string call_log;
std::set<std::string> failing;
int live_handles, live_contexts, live_nodes, live_strings;

void log_call(const std::string &line) {
  std::lock_guard guard(lock);
  call_log += line;
  call_log += '\n';
}

// True, once, when a test asked ENTRY to fail.
bool should_fail(const char *entry) {
  std::lock_guard guard(lock);
  return failing.erase(entry) > 0;
}

char *copy_string(const std::string &text) {
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

struct stored_value {
  mpv_format format;
  std::string text;  // the value as text, whatever its format
};

struct queued_event {
  int id;
  bool has_data;
  mpv_event_end_file end;
  uint64_t reply = 0;                  // a read's answer: its number,
  std::string name{};                  // the property
  mpv_format format = MPV_FORMAT_NONE;  // and the format asked for
};

// An answer handed out by mpv_wait_event, freed at the next call.
struct reply_value {
  mpv_format format;
  mpv_node node;
  char *text;
  int flag;
  int64_t integer;
  double number;
};

}  // namespace

struct mpv_handle {
  bool busy;
  bool hold_replies;
  std::map<std::string, stored_value> properties;
  std::deque<queued_event> events;
  std::deque<queued_event> held;
  mpv_event current;
  mpv_event_end_file current_end;
  mpv_event_property current_property;
  reply_value current_reply;
};

struct mpv_render_context {
  mpv_handle *handle;
  std::mutex callback_lock;
  mpv_render_update_fn callback;
  void *callback_data;
  std::atomic<bool> frame;
  std::atomic<bool> firing;
  std::thread firer;
};

namespace {

void fire(mpv_render_context *ctx) {
  std::lock_guard guard(ctx->callback_lock);
  ctx->frame = true;
  if (ctx->callback) ctx->callback(ctx->callback_data);
}

void stop_firing(mpv_render_context *ctx) {
  ctx->firing = false;
  if (ctx->firer.joinable()) ctx->firer.join();
}

// Handles whose threads, in a real libmpv, would still run. The library's
// teardown waits for them, as libGLX's waits for an X display lock that
// such a thread holds.
std::atomic<int> busy_handles;

struct teardown {
  ~teardown() {
    while (busy_handles > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const char *mark = std::getenv("QUOR_FAKE_UNLOAD_MARK")) {
      if (FILE *file = std::fopen(mark, "w")) {
        std::fputs("ran", file);
        std::fclose(file);
      }
    }
  }
} at_unload;

// Contexts by handle, so that commands can reach a handle's context.
std::map<mpv_handle *, mpv_render_context *> contexts;

mpv_render_context *context_of(mpv_handle *handle) {
  std::lock_guard guard(lock);
  auto it = contexts.find(handle);
  return it == contexts.end() ? nullptr : it->second;
}

// ---- node trees ------------------------------------------------------------

mpv_node scalar(mpv_format format) {
  mpv_node node{};
  node.format = format;
  return node;
}

mpv_node text_node(const char *text, mpv_format format = MPV_FORMAT_STRING) {
  mpv_node node = scalar(format);
  node.u.string = text ? copy_string(text) : nullptr;
  return node;
}

mpv_node int_node(int64_t value) {
  mpv_node node = scalar(MPV_FORMAT_INT64);
  node.u.int64 = value;
  return node;
}

mpv_node list_node(mpv_format format, std::vector<std::pair<const char *, mpv_node>> items) {
  mpv_node node = scalar(format);
  auto *list = static_cast<mpv_node_list *>(std::calloc(1, sizeof(mpv_node_list)));
  list->num = static_cast<int>(items.size());
  if (!items.empty()) {
    list->values = static_cast<mpv_node *>(std::calloc(items.size(), sizeof(mpv_node)));
    if (format == MPV_FORMAT_NODE_MAP)
      list->keys = static_cast<char **>(std::calloc(items.size(), sizeof(char *)));
    for (size_t i = 0; i < items.size(); ++i) {
      list->values[i] = items[i].second;
      if (list->keys) list->keys[i] = copy_string(items[i].first);
    }
  }
  node.u.list = list;
  return node;
}

mpv_node bytes_node(const char *data, size_t size) {
  mpv_node node = scalar(MPV_FORMAT_BYTE_ARRAY);
  auto *bytes = static_cast<mpv_byte_array *>(std::calloc(1, sizeof(mpv_byte_array)));
  bytes->data = std::malloc(size + 1);
  std::memcpy(bytes->data, data, size);
  bytes->size = size;
  node.u.ba = bytes;
  return node;
}

void free_node(mpv_node *node) {
  // Some fixtures hold formats outside the enum on purpose: read the bits.
  int format;
  std::memcpy(&format, &node->format, sizeof format);
  switch (format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
      std::free(node->u.string);
      break;
    case MPV_FORMAT_NODE_ARRAY:
    case MPV_FORMAT_NODE_MAP:
      if (!node->u.list) break;
      for (int i = 0; i < node->u.list->num; ++i) {
        free_node(&node->u.list->values[i]);
        if (node->u.list->keys) std::free(node->u.list->keys[i]);
      }
      std::free(node->u.list->values);
      std::free(node->u.list->keys);
      std::free(node->u.list);
      break;
    case MPV_FORMAT_BYTE_ARRAY:
      if (node->u.ba) std::free(node->u.ba->data);
      std::free(node->u.ba);
      break;
    default:
      break;
  }
  *node = scalar(MPV_FORMAT_NONE);
}

// The fixed tree named NAME; false when there is none.
bool node_fixture(const std::string &name, mpv_node *out) {
  if (name == "fake-node-none") *out = scalar(MPV_FORMAT_NONE);
  else if (name == "fake-node-string") *out = text_node("plain");
  else if (name == "fake-node-utf8") *out = text_node("h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac");
  else if (name == "fake-node-osd") *out = text_node("osd text", MPV_FORMAT_OSD_STRING);
  else if (name == "fake-node-not-utf8")  // Latin-1, a surrogate, an overlong slash
    *out = list_node(MPV_FORMAT_NODE_MAP,
                     {{"k\xff\xe9", text_node("v\xed\xa0\x80 \xc0\xaf \xe9t\xe9")}});
  else if (name == "fake-node-string-null") *out = text_node(nullptr);
  else if (name == "fake-node-flag0") *out = scalar(MPV_FORMAT_FLAG);
  else if (name == "fake-node-flag1") { *out = scalar(MPV_FORMAT_FLAG); out->u.flag = 1; }
  else if (name == "fake-node-int") *out = int_node(INT64_MIN);
  else if (name == "fake-node-double") { *out = scalar(MPV_FORMAT_DOUBLE); out->u.double_ = -2.5; }
  else if (name == "fake-node-node") *out = scalar(MPV_FORMAT_NODE);
  else if (name == "fake-node-format-10") *out = scalar(static_cast<mpv_format>(10));
  else if (name == "fake-node-format-negative") *out = scalar(static_cast<mpv_format>(-1));
  else if (name == "fake-node-empty-array") *out = list_node(MPV_FORMAT_NODE_ARRAY, {});
  else if (name == "fake-node-empty-map") *out = list_node(MPV_FORMAT_NODE_MAP, {});
  else if (name == "fake-node-null-list") *out = scalar(MPV_FORMAT_NODE_ARRAY);
  else if (name == "fake-node-map")
    *out = list_node(MPV_FORMAT_NODE_MAP, {{"a", int_node(1)}, {"b", int_node(2)}});
  else if (name == "fake-node-nested") {
    mpv_node inner = list_node(MPV_FORMAT_NODE_ARRAY,
                               {{nullptr, int_node(1)}, {nullptr, text_node("two")},
                                {nullptr, list_node(MPV_FORMAT_NODE_ARRAY, {})}});
    mpv_node flag = scalar(MPV_FORMAT_FLAG);
    flag.u.flag = 1;
    *out = list_node(MPV_FORMAT_NODE_MAP,
                     {{"list", inner}, {"t\xc3\xaftle", text_node("\xe2\x82\xac")}, {"on", flag}});
  } else if (name == "fake-node-bytes") *out = bytes_node("\x00\x01\xff", 3);
  else if (name == "fake-node-bytes0") *out = bytes_node("", 0);
  else if (name == "fake-node-bytes-null") {
    *out = bytes_node("", 0);
    std::free(out->u.ba->data);
    out->u.ba->data = nullptr;
  } else return false;
  return true;
}

std::string live_report() {
  std::lock_guard guard(lock);
  char text[128];
  std::snprintf(text, sizeof text, "handles=%d contexts=%d nodes=%d strings=%d",
                live_handles, live_contexts, live_nodes, live_strings);
  return text;
}

void count(int &counter, int delta) {
  std::lock_guard guard(lock);
  counter += delta;
}

int64_t to_int(const char *text) { return std::strtoll(text, nullptr, 10); }

// Frees an answer mpv_wait_event handed out, as libmpv does at the next call.
void free_reply(reply_value &reply) {
  if (reply.format == MPV_FORMAT_NODE) {
    count(live_nodes, -1);
    free_node(&reply.node);
  }
  if (reply.format == MPV_FORMAT_STRING && reply.text) {
    count(live_strings, -1);
    std::free(reply.text);
  }
  reply = reply_value{};
}

}  // namespace

extern "C" {

unsigned long mpv_client_api_version(void) { return fake_version; }

const char *mpv_error_string(int error) {
  switch (error) {
    case MPV_ERROR_SUCCESS: return "fake: success";
    case MPV_ERROR_INVALID_PARAMETER: return "fake: invalid parameter";
    case MPV_ERROR_PROPERTY_NOT_FOUND: return "fake: property not found";
    case MPV_ERROR_PROPERTY_UNAVAILABLE: return "fake: property unavailable";
    case MPV_ERROR_LOADING_FAILED: return "fake: loading failed";
    case MPV_ERROR_COMMAND: return "fake: command failed";
    case MPV_ERROR_UNKNOWN_FORMAT: return "fake: unrecognized file format";
    default: return "fake: unknown error";
  }
}

void mpv_free(void *data) {
  if (data) count(live_strings, -1);
  std::free(data);
}

void mpv_free_node_contents(mpv_node *node) {
  log_call("mpv_free_node_contents");
  count(live_nodes, -1);
  free_node(node);
}

mpv_handle *mpv_create(void) {
  log_call("mpv_create");
  if (should_fail("mpv_create")) return nullptr;
  count(live_handles, 1);
  return new mpv_handle{};
}

int mpv_initialize(mpv_handle *) {
  log_call("mpv_initialize");
  return should_fail("mpv_initialize") ? MPV_ERROR_INVALID_PARAMETER : 0;
}

void mpv_terminate_destroy(mpv_handle *handle) {
  log_call("mpv_terminate_destroy");
  if (!handle) return;
  count(live_handles, -1);
  if (handle->busy) --busy_handles;
  free_reply(handle->current_reply);
  delete handle;
}

int mpv_set_option_string(mpv_handle *handle, const char *name, const char *data) {
  log_call(std::string("mpv_set_option_string ") + name + "=" + data);
  handle->properties[name] = {MPV_FORMAT_STRING, data};
  return 0;
}

int mpv_command(mpv_handle *handle, const char **args) {
  std::string line = "mpv_command";
  int argc = 0;
  for (; args[argc]; ++argc) line += std::string(" ") + args[argc];
  log_call(line);
  std::string name = args[0];
  auto arg = [&](int i) { return i < argc ? args[i] : "0"; };
  if (name == "fake-queue") {
    for (int64_t i = 0; i < to_int(arg(2)); ++i)
      handle->events.push_back({static_cast<int>(to_int(arg(1))), false, {}});
  } else if (name == "fake-queue-end-file") {
    queued_event event{MPV_EVENT_END_FILE, true, {}};
    event.end.reason = static_cast<mpv_end_file_reason>(to_int(arg(1)));
    event.end.error = static_cast<int>(to_int(arg(2)));
    handle->events.push_back(event);
  } else if (name == "fake-queue-end-file-nodata") {
    handle->events.push_back({MPV_EVENT_END_FILE, false, {}});
  } else if (name == "fake-fail") {
    std::lock_guard guard(lock);
    failing.insert(arg(1));
  } else if (name == "fake-update") {
    mpv_render_context *ctx = context_of(handle);
    if (!ctx) return MPV_ERROR_UNINITIALIZED;
    for (int64_t i = 0; i < (argc > 1 ? to_int(args[1]) : 1); ++i) fire(ctx);
  } else if (name == "fake-update-thread") {
    mpv_render_context *ctx = context_of(handle);
    if (!ctx) return MPV_ERROR_UNINITIALIZED;
    stop_firing(ctx);
    if (std::string(arg(1)) == "start") {
      ctx->firing = true;
      ctx->firer = std::thread([ctx] {
        while (ctx->firing) fire(ctx);
      });
    }
  } else if (name == "fake-clear-log") {
    std::lock_guard guard(lock);
    call_log.clear();
  } else if (name == "fake-refuse") {
    return MPV_ERROR_COMMAND;
  } else if (name == "fake-busy") {
    if (!handle->busy) ++busy_handles;
    handle->busy = true;
  } else if (name == "fake-hold-replies") {
    handle->hold_replies = std::string(arg(1)) == "on";
    if (!handle->hold_replies) {
      handle->events.insert(handle->events.end(), handle->held.begin(), handle->held.end());
      handle->held.clear();
    }
  } else if (name == "fake-raise") {
    // Holds the library's lock across the signal, as a libmpv call it
    // interrupts does: a call into the library from the signal's handler
    // waits forever.
    std::lock_guard guard(lock);
    std::raise(static_cast<int>(to_int(arg(1))));
  }
  return 0;
}

int mpv_set_property(mpv_handle *handle, const char *name, mpv_format format, void *data) {
  std::string text;
  switch (format) {
    case MPV_FORMAT_FLAG: text = *static_cast<int *>(data) ? "yes" : "no"; break;
    case MPV_FORMAT_INT64: text = std::to_string(*static_cast<int64_t *>(data)); break;
    case MPV_FORMAT_DOUBLE: {
      char number[64];
      std::snprintf(number, sizeof number, "%.17g", *static_cast<double *>(data));
      text = number;
      break;
    }
    default: return MPV_ERROR_UNKNOWN_FORMAT;
  }
  log_call(std::string("mpv_set_property ") + name + " format=" + std::to_string(format) +
           " " + text);
  if (std::strncmp(name, "ro-", 3) == 0) return MPV_ERROR_PROPERTY_UNAVAILABLE;
  handle->properties[name] = {format, text};
  return 0;
}

int mpv_set_property_string(mpv_handle *handle, const char *name, const char *data) {
  log_call(std::string("mpv_set_property_string ") + name + " " + data);
  if (std::strncmp(name, "ro-", 3) == 0) return MPV_ERROR_PROPERTY_UNAVAILABLE;
  handle->properties[name] = {MPV_FORMAT_STRING, data};
  return 0;
}

namespace {

int read_property(mpv_handle *handle, const char *name, mpv_format format, void *data) {
  if (format == MPV_FORMAT_NODE) {
    auto *node = static_cast<mpv_node *>(data);
    if (node_fixture(name, node)) {
      count(live_nodes, 1);
      return 0;
    }
  }
  auto it = handle->properties.find(name);
  if (it == handle->properties.end()) return MPV_ERROR_PROPERTY_NOT_FOUND;
  const stored_value &value = it->second;
  switch (format) {
    case MPV_FORMAT_FLAG:
      if (value.text != "yes" && value.text != "no") return MPV_ERROR_PROPERTY_FORMAT;
      *static_cast<int *>(data) = value.text == "yes";
      return 0;
    case MPV_FORMAT_INT64: {
      // As libmpv: text that is not a number has no integer value.
      char *end = nullptr;
      int64_t number = std::strtoll(value.text.c_str(), &end, 10);
      if (value.text.empty() || *end) return MPV_ERROR_PROPERTY_FORMAT;
      *static_cast<int64_t *>(data) = number;
      return 0;
    }
    case MPV_FORMAT_DOUBLE:
      *static_cast<double *>(data) = std::strtod(value.text.c_str(), nullptr);
      return 0;
    case MPV_FORMAT_NODE: {
      auto *node = static_cast<mpv_node *>(data);
      if (value.format == MPV_FORMAT_INT64) *node = int_node(to_int(value.text.c_str()));
      else *node = text_node(value.text.c_str());
      count(live_nodes, 1);
      return 0;
    }
    default:
      return MPV_ERROR_PROPERTY_FORMAT;
  }
}

char *read_property_string(mpv_handle *handle, const char *name) {
  std::string text;
  if (std::strcmp(name, "fake-log") == 0) {
    std::lock_guard guard(lock);
    text = call_log;
  } else if (std::strcmp(name, "fake-live") == 0) {
    text = live_report();
  } else {
    auto it = handle->properties.find(name);
    if (it == handle->properties.end()) return nullptr;
    text = it->second.text;
  }
  count(live_strings, 1);
  return copy_string(text);
}

// Fills the current event with the answer to EVENT, a read.
void answer(mpv_handle *handle, const queued_event &event) {
  reply_value &reply = handle->current_reply;
  void *data = nullptr;
  int error = 0;
  switch (event.format) {
    case MPV_FORMAT_STRING:
      reply.text = read_property_string(handle, event.name.c_str());
      error = reply.text ? 0 : MPV_ERROR_PROPERTY_NOT_FOUND;
      data = &reply.text;
      break;
    case MPV_FORMAT_NODE: data = &reply.node; break;
    case MPV_FORMAT_FLAG: data = &reply.flag; break;
    case MPV_FORMAT_INT64: data = &reply.integer; break;
    case MPV_FORMAT_DOUBLE: data = &reply.number; break;
    default: error = MPV_ERROR_PROPERTY_FORMAT; break;
  }
  if (!error && event.format != MPV_FORMAT_STRING)
    error = read_property(handle, event.name.c_str(), event.format, data);
  if (!error) reply.format = event.format;
  handle->current.event_id = MPV_EVENT_GET_PROPERTY_REPLY;
  handle->current.reply_userdata = event.reply;
  handle->current.error = error < 0 ? error : 0;
  handle->current_property = {nullptr, error ? MPV_FORMAT_NONE : event.format, error ? nullptr : data};
  handle->current_property.name = nullptr;
  handle->current.data = &handle->current_property;
}

}  // namespace

int mpv_get_property(mpv_handle *handle, const char *name, mpv_format format, void *data) {
  log_call(std::string("mpv_get_property ") + name + " format=" + std::to_string(format));
  return read_property(handle, name, format, data);
}

char *mpv_get_property_string(mpv_handle *handle, const char *name) {
  return read_property_string(handle, name);
}

int mpv_get_property_async(mpv_handle *handle, uint64_t reply, const char *name,
                           mpv_format format) {
  log_call(std::string("mpv_get_property_async ") + name + " format=" + std::to_string(format));
  queued_event event{MPV_EVENT_GET_PROPERTY_REPLY, false, {}, reply, name, format};
  (handle->hold_replies ? handle->held : handle->events).push_back(event);
  return 0;
}

mpv_event *mpv_wait_event(mpv_handle *handle, double) {
  free_reply(handle->current_reply);
  handle->current = mpv_event{};
  if (handle->events.empty()) return &handle->current;
  queued_event event = handle->events.front();
  handle->events.pop_front();
  if (event.id == MPV_EVENT_GET_PROPERTY_REPLY) {
    answer(handle, event);
    return &handle->current;
  }
  handle->current.event_id = static_cast<mpv_event_id>(event.id);
  if (event.has_data) {
    handle->current_end = event.end;
    handle->current.data = &handle->current_end;
  }
  return &handle->current;
}

int mpv_render_context_create(mpv_render_context **res, mpv_handle *handle,
                              mpv_render_param *params) {
  std::string api;
  for (mpv_render_param *p = params; p->type; ++p)
    if (p->type == MPV_RENDER_PARAM_API_TYPE) api = static_cast<const char *>(p->data);
  log_call("mpv_render_context_create api=" + api);
  if (should_fail("mpv_render_context_create") || api != MPV_RENDER_API_TYPE_SW)
    return MPV_ERROR_NOT_IMPLEMENTED;
  auto *ctx = new mpv_render_context{};
  ctx->handle = handle;
  {
    std::lock_guard guard(lock);
    contexts[handle] = ctx;
    ++live_contexts;
  }
  *res = ctx;
  return 0;
}

void mpv_render_context_set_update_callback(mpv_render_context *ctx,
                                            mpv_render_update_fn callback,
                                            void *callback_ctx) {
  log_call(callback ? "mpv_render_context_set_update_callback set"
                    : "mpv_render_context_set_update_callback null");
  std::lock_guard guard(ctx->callback_lock);
  ctx->callback = callback;
  ctx->callback_data = callback_ctx;
}

uint64_t mpv_render_context_update(mpv_render_context *ctx) {
  log_call("mpv_render_context_update");
  return ctx->frame.exchange(false) ? MPV_RENDER_UPDATE_FRAME : 0;
}

// Fills the target with a pattern the tests can predict: pixel (x, y) is
// red x, green y, blue x + y (all modulo 256); the unused fourth byte and
// the row padding hold 0xEE, which must never reach an image.
int mpv_render_context_render(mpv_render_context *, mpv_render_param *params) {
  int *size = nullptr;
  size_t *stride = nullptr;
  uint8_t *pixels = nullptr;
  const char *format = "";
  std::string order;
  for (mpv_render_param *p = params; p->type; ++p) {
    if (!order.empty()) order += ',';
    order += std::to_string(p->type);
    if (p->type == MPV_RENDER_PARAM_SW_SIZE) size = static_cast<int *>(p->data);
    if (p->type == MPV_RENDER_PARAM_SW_STRIDE) stride = static_cast<size_t *>(p->data);
    if (p->type == MPV_RENDER_PARAM_SW_POINTER) pixels = static_cast<uint8_t *>(p->data);
    if (p->type == MPV_RENDER_PARAM_SW_FORMAT) format = static_cast<const char *>(p->data);
  }
  char line[256];
  std::snprintf(line, sizeof line, "mpv_render_context_render %dx%d stride=%zu ptr=%p format=%s params=%s",
                size ? size[0] : -1, size ? size[1] : -1, stride ? *stride : 0,
                static_cast<void *>(pixels), format, order.c_str());
  log_call(line);
  if (should_fail("mpv_render_context_render")) return MPV_ERROR_GENERIC;
  if (!size || !stride || !pixels) return MPV_ERROR_INVALID_PARAMETER;
  for (int y = 0; y < size[1]; ++y) {
    uint8_t *row = pixels + static_cast<size_t>(y) * *stride;
    std::memset(row, 0xEE, *stride);
    for (int x = 0; x < size[0]; ++x) {
      row[4 * x] = static_cast<uint8_t>(x);
      row[4 * x + 1] = static_cast<uint8_t>(y);
      row[4 * x + 2] = static_cast<uint8_t>(x + y);
    }
  }
  return 0;
}

void mpv_render_context_report_swap(mpv_render_context *) {
  log_call("mpv_render_context_report_swap");
}

#ifndef FAKE_MPV_NO_RENDER_FREE
void mpv_render_context_free(mpv_render_context *ctx) {
  log_call("mpv_render_context_free");
  if (!ctx) return;
  stop_firing(ctx);
  {
    std::lock_guard guard(lock);
    contexts.erase(ctx->handle);
    --live_contexts;
  }
  delete ctx;
}
#endif

}  // extern "C"
