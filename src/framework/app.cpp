// Thread-independent parts of the application: building it from the
// builder's parts, responders, argument readers, managed windows and the
// routing of page calls after the gate.
#include "framework/app.h"

#include <cmath>

#include "framework/call_args.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/user_dirs.h"
#include "runtime/utf8.h"

namespace fw {

App::~App() = default;

// Copies the context, works out the granted origins once, and moves the builder's hooks out,
// leaving the builder empty. Managed values go in before components install, so a component sees
// them, and its own manage of an already managed type is dropped.
AppHandle Builder::make(AppContext ctx, bool headless) {
  auto app = std::shared_ptr<App>(new App());
  app->ctx_ = std::move(ctx);
  app->granted_origins_ = granted_origins(app->ctx_.authority);
  app->headless_ = headless;
  app->setup_ = std::move(setup_);
  app->page_load_ = std::move(page_load_);
  app->command_ = std::move(command_);
  app->window_event_ = std::move(window_event_);
  for (auto& m : manage_) m(*app);
  for (auto& c : components_) {
    if (c.install) c.install(*app);
  }
  return app;
}

// make cannot fail, so the Result always holds an application.
Result<AppHandle> Builder::build_headless(AppContext ctx) { return make(std::move(ctx), true); }

void Responder::resolve(const json& value) { send(true, zelvik::dump_valid_utf8(value)); }

void Responder::resolve_record(const nlohmann::ordered_json& value) {
  send(true, zelvik::dump_valid_utf8(value));
}

void Responder::reject(const json& value) { send(false, zelvik::dump_valid_utf8(value)); }

// Taking the sink and nulling it under the lock makes the first answer win; later calls find it
// null and return. The sink runs outside the lock, so a sink that answers again does not deadlock.
void Responder::send(bool ok, std::string text) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    if (!sink_) return;
    sink = std::move(sink_);
    sink_ = nullptr;
  }
  // Bytes that are not UTF-8 can stand only inside the text's strings (JSON's
  // own characters are ASCII), so the repaired text is still the same JSON.
  if (!zelvik::is_valid_utf8(text)) text = zelvik::utf8_lossy(text);
  sink(ok, std::move(text));
}

namespace {

// Null when the arguments are not an object or lack the key.
const json* find_arg(const CommandCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end()) return nullptr;
  return &*it;
}

std::string missing_text(const CommandCall& call, const char* key) {
  return "invalid argument `" + std::string(key) + "` for command " + call.name +
         ": missing required key " + key;
}

std::string type_text(const CommandCall& call, const char* key, const char* expected) {
  return "invalid argument `" + std::string(key) + "` for command " + call.name + ": expected " +
         expected;
}

}  // namespace

Result<json> read_call_args(const std::string& command, std::string_view text) {
  auto parsed = parse_call_args(text);
  if (!parsed)
    return Error{"invalid arguments for command " + command + ": " + parsed.error_text()};
  return std::move(*parsed);
}

Result<json> read_call_args_file(const std::string& command, int fd) {
  auto parsed = parse_call_args_file(fd);
  if (!parsed)
    return Error{"invalid arguments for command " + command + ": " + parsed.error_text()};
  return std::move(*parsed);
}

Result<std::string> arg_text(const CommandCall& call, const char* key) {
  const json* v = find_arg(call, key);
  // A key whose value is null counts as missing, not as the wrong type.
  if (!v || v->is_null()) return Error{missing_text(call, key)};
  if (!v->is_string()) return Error{type_text(call, key, "a string")};
  return v->get<std::string>();
}

Result<std::string> take_arg_text(CommandCall& call, const char* key) {
  const json* v = find_arg(call, key);
  if (!v || v->is_null()) return Error{missing_text(call, key)};
  if (!v->is_string()) return Error{type_text(call, key, "a string")};
  // find_arg gives a const pointer, so the key is looked up again to move the string out.
  return std::move(call.args.find(key)->get_ref<std::string&>());
}

Result<std::uint64_t> arg_u64(const CommandCall& call, const char* key) {
  const json* v = find_arg(call, key);
  if (!v || v->is_null()) return Error{missing_text(call, key)};
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed integer is accepted when it is not negative: a value stored as int64 5 gives 5, while
  // -1 and 5.0 are rejected.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return Error{type_text(call, key, "an unsigned 64-bit integer")};
}

// Destroyed windows still listed are skipped, so the first live window with the label is returned.
std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  for (const auto& w : windows_) {
    if (w->label() == label && !w->destroyed()) return w;
  }
  return nullptr;
}

// A snapshot of the live windows, copied under the lock, so callers iterate without holding it.
std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : windows_) {
    if (!w->destroyed()) out.push_back(w);
  }
  return out;
}

// For identifier "app" and data folder D, the result is D/app.
Result<std::filesystem::path> App::local_data_dir() const {
  auto base = zelvik::user_data_dir();
  if (!base) return Error{"unable to determine the application local data folder"};
  return *base / ctx_.config.identifier;
}

Result<std::filesystem::path> App::local_cache_dir() const {
  auto base = zelvik::user_cache_dir();
  if (!base) return Error{"unable to determine the application cache folder"};
  return *base / ctx_.config.identifier;
}

void App::on_menu_event(MenuEventHandler handler) { menu_event_ = std::move(handler); }

// Framework operations go first. The responder and name are copied because the call is moved into
// the handler; a missing handler or one returning false gets the not-found rejection.
void App::route(CommandCall call) {
  if (builtin_op(call)) return;
  auto responder = call.responder;
  const std::string name = call.name;
  bool taken = command_ ? command_(std::move(call)) : false;
  if (!taken) responder->reject_text("Command " + name + " not found");
}

}  // namespace fw
