#include "shell/dispatcher.h"

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "print/print_command.h"
#include "profiles/metadata.h"
#include "profiles/new_profile.h"
#include "profiles/shortcut.h"
#include "push/fcm_desktop.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "shell/shortcut_window.h"
#include "shell/webview_log.h"
#include "signin/auth_commands.h"
#include "signin/drive_picker_commands.h"
#include "viettel/viettel_commands.h"

namespace zelvik::shell {

namespace {

using fw::CommandCall;
using fw::json;
using Awaitable = boost::asio::awaitable<void>;

// Records keep their declared key order: the value is written as it is.
template <class T>
void answer(const CommandCall& call, const Result<T>& r) {
  if (r) {
    if constexpr (std::is_same_v<T, std::string>) {
      call.responder->resolve(json(*r));
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      call.responder->resolve_record(*r);
    } else {
      call.responder->resolve(*r);
    }
  } else {
    call.responder->reject_text(r.error_text());
  }
}

inline void answer(const CommandCall& call, const Result<void>& r) {
  if (r) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject_text(r.error_text());
  }
}

// Every argument is read in table order; the first failure rejects the call.
#define ZELVIK_ARG(var, reader, key)                   \
  auto var##_r = fw::reader(call, key);                \
  if (!var##_r) {                                      \
    call.responder->reject_text(var##_r.error_text()); \
    return;                                            \
  }                                                    \
  auto var = std::move(*var##_r);

#define ZELVIK_TASK_ARG(var, reader, key)              \
  auto var##_r = fw::reader(call, key);                \
  if (!var##_r) {                                      \
    call.responder->reject_text(var##_r.error_text()); \
    co_return;                                         \
  }                                                    \
  auto var = std::move(*var##_r);

using InlineHandler = std::function<void(CommandCall&)>;
using TaskHandler = std::function<Awaitable(CommandCall)>;

struct Entry {
  const char* name;
  InlineHandler run_inline;
  TaskHandler run_task;
};

// --- Desktop shell commands ---------------------------------------------------

void profile_info_cmd(CommandCall& call) {
  auto state = call.app->state<profile::ProfileState>();
  if (!state) {
    call.responder->reject_text("state not managed for field `state` on command `profile_info`");
    return;
  }
  answer(call, profile::profile_info(*state));
}

void log_from_webview_cmd(CommandCall& call) {
  ZELVIK_ARG(level, arg_text, "level");
  ZELVIK_ARG(message, arg_text, "message");
  webview_log::log_from_webview(level, message);
  call.responder->resolve(nullptr);
}

Awaitable open_new_profile_cmd(CommandCall call) {
  auto task = profile::open_new_profile();
  auto r = co_await std::move(task);
  answer(call, r);
}

Awaitable create_profile_shortcut_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(name, arg_text, "name");
  auto state = call.app->state<profile::ProfileState>();
  if (!state) {
    call.responder->reject_text("state not managed for command `create_profile_shortcut`");
    co_return;
  }
  profile_shortcut::ShortcutUi ui;
  if (auto window = call.app->state<ShortcutWindow>()) {
    ui = window->make_ui(call.app);
  } else {
    // No windowed part: there is no main window to own the dialog or take a title.
    ui.choose_folder = [](std::function<void(profile_shortcut::FolderChoice)> done) {
      fw::App::run_on_ui([done] { done(profile_shortcut::FolderChoice{true, std::nullopt}); });
    };
    ui.set_main_title = [](const std::string&) {};
  }
  auto task = profile_shortcut::create_profile_shortcut(*state, std::move(name), std::move(ui));
  auto r = co_await std::move(task);
  answer(call, r);
}

// --- Sign-in and picker ----------------------------------------------------------

void cancel_auth_code_cmd(CommandCall& call) { answer(call, auth::cancel_auth_code()); }

void cancel_drive_picker_cmd(CommandCall& call) {
  answer(call, drive_picker::cancel_drive_picker());
}

Awaitable request_auth_code_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(sign_in_url, arg_text, "signInUrl");
  auto task = auth::request_auth_code(std::move(sign_in_url));
  auto r = co_await std::move(task);
  answer(call, r);
}

Awaitable exchange_auth_code_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(code, arg_text, "code");
  ZELVIK_TASK_ARG(verifier, arg_text, "codeVerifier");
  ZELVIK_TASK_ARG(client_id, arg_text, "clientId");
  auto task = auth::exchange_auth_code(std::move(code), std::move(verifier), std::move(client_id));
  auto r = co_await std::move(task);
  answer(call, r);
}

Awaitable refresh_token_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(refresh, arg_text, "refreshToken");
  ZELVIK_TASK_ARG(client_id, arg_text, "clientId");
  auto task = auth::refresh_token(std::move(refresh), std::move(client_id));
  auto r = co_await std::move(task);
  answer(call, r);
}

Awaitable request_drive_picker_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(picker_url, arg_text, "pickerUrl");
  auto task = drive_picker::request_drive_picker(std::move(picker_url));
  auto r = co_await std::move(task);
  answer(call, r);
}

// --- Print helper --------------------------------------------------------------

// Resolves to a string: the JSON text of the PrintResponse, never a rejection
// once the arguments are read.
Awaitable print_helper_request_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(request_json, take_arg_text, "requestJson");
  ZELVIK_TASK_ARG(timeout_ms, arg_u64, "timeoutMs");
  auto task = printer::print_helper_request(std::move(request_json), timeout_ms);
  std::string text = co_await std::move(task);
  call.responder->resolve(json(text));
}

// --- Viettel bridge --------------------------------------------------------------

Result<viettel::ProfileEnv> viettel_env(const CommandCall& call) {
  auto dir = call.app->local_data_dir();
  if (!dir) return dir.error();
  return viettel::ProfileEnv{call.app->identifier(), *dir};
}

void clear_viettel_token_cmd(CommandCall& call) { answer(call, viettel::clear_viettel_token()); }

void get_viettel_status_cmd(CommandCall& call) { answer(call, viettel::get_viettel_status()); }

// --- Push ------------------------------------------------------------------------

// Queues a rotation for the push task; never waits for it.
void rotate_fcm_registration_cmd(CommandCall& call) {
  answer(call, push::rotate_fcm_registration());
}

Awaitable viettel_request_cmd(CommandCall call) {
  ZELVIK_TASK_ARG(action, arg_text, "action");
  ZELVIK_TASK_ARG(context_json, arg_text, "contextJson");
  ZELVIK_TASK_ARG(payload_json, arg_text, "payloadJson");
  // The argument texts may hold credentials: wipe the copies in the call too.
  for (const char* key : {"contextJson", "payloadJson"}) {
    auto it = call.args.find(key);
    if (it != call.args.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }
  auto env = viettel_env(call);
  if (!env) {
    wipe(context_json);
    wipe(payload_json);
    call.responder->reject_text(env.error_text());
    co_return;
  }
  auto task = viettel::viettel_request(*env, std::move(action), std::move(context_json),
                                       std::move(payload_json));
  auto r = co_await std::move(task);
  answer(call, r);
}

Awaitable viettel_device_identity_cmd(CommandCall call) {
  auto env = viettel_env(call);
  if (!env) {
    call.responder->reject_text(env.error_text());
    co_return;
  }
  auto task = viettel::viettel_device_identity(*env);
  auto r = co_await std::move(task);
  answer(call, r);
}

// The commands, as in the command table: seven inline, the rest tasks.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"profile_info", profile_info_cmd, nullptr},
      {"log_from_webview", log_from_webview_cmd, nullptr},
      {"cancel_auth_code", cancel_auth_code_cmd, nullptr},
      {"cancel_drive_picker", cancel_drive_picker_cmd, nullptr},
      {"clear_viettel_token", clear_viettel_token_cmd, nullptr},
      {"get_viettel_status", get_viettel_status_cmd, nullptr},
      {"rotate_fcm_registration", rotate_fcm_registration_cmd, nullptr},
      {"open_new_profile", nullptr, open_new_profile_cmd},
      {"create_profile_shortcut", nullptr, create_profile_shortcut_cmd},
      {"request_auth_code", nullptr, request_auth_code_cmd},
      {"exchange_auth_code", nullptr, exchange_auth_code_cmd},
      {"refresh_token", nullptr, refresh_token_cmd},
      {"request_drive_picker", nullptr, request_drive_picker_cmd},
      {"print_helper_request", nullptr, print_helper_request_cmd},
      {"viettel_request", nullptr, viettel_request_cmd},
      {"viettel_device_identity", nullptr, viettel_device_identity_cmd},
  };
  return entries;
}

}  // namespace

bool dispatch_command(CommandCall call) {
  for (const auto& e : table()) {
    if (call.name != e.name) continue;
    if (e.run_inline) {
      try {
        e.run_inline(call);
      } catch (const std::exception& ex) {
        call.responder->reject_text(ex.what());
      } catch (...) {
        call.responder->reject_text("command failed");
      }
      return true;
    }
    // The whole call moves into the task; its arguments are read there.
    auto responder = call.responder;
    TaskHandler run = e.run_task;
    spawn_task([run, call = std::move(call)]() mutable -> Awaitable {
      auto r = call.responder;
      try {
        auto task = run(std::move(call));
        co_await std::move(task);
      } catch (const std::exception& ex) {
        r->reject_text(std::string("command task failed: ") + ex.what());
      } catch (...) {
        r->reject_text("command task failed");
      }
    });
    return true;
  }
  return false;
}

std::vector<CommandInfo> served_commands() {
  std::vector<CommandInfo> out;
  for (const auto& e : table()) out.push_back({e.name, static_cast<bool>(e.run_inline)});
  return out;
}

}  // namespace zelvik::shell
