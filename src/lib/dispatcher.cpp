/*
 * Holds a fixed table of shell commands and runs the one a call names. Each entry runs either
 * inline, on the calling thread, or as a coroutine handed to spawn_task. The inline handlers and
 * the coroutine wrapper turn thrown exceptions into rejections. Handlers read their arguments
 * through the ZELVIK_ARG macros and report through the answer overloads, which turn a Result into
 * a resolve or a reject. served_commands reports the same table, marking which commands run
 * inline.
 */
#include "lib/dispatcher.h"

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "commands/webview_log/webview_log.h"
#include "profile/metadata.h"
#include "profile/new_profile.h"
#include "runtime/runtime.h"

namespace zelvik::shell {

namespace {

using fw::CommandCall;
using fw::json;
using Awaitable = boost::asio::awaitable<void>;

// Records keep their declared key order: the value is written as it is.
template <class T>
void answer(const CommandCall& call, const Result<T>& r) {
  // A string result resolves as a JSON string value. Any other result resolves with its dump text,
  // so its key order is kept as written.
  if (r) {
    if constexpr (std::is_same_v<T, std::string>) {
      call.responder->resolve(json(*r));
    } else {
      call.responder->resolve_json_text(r->dump());
    }
  } else {
    call.responder->reject_text(r.error_text());
  }
}

// A successful void result resolves with null.
inline void answer(const CommandCall& call, const Result<void>& r) {
  if (r) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject_text(r.error_text());
  }
}

// Every argument is read in table order; the first failure rejects the call.
#define ZELVIK_ARG(var, reader, key)                  \
  auto var##_r = fw::reader(call, key);               \
  if (!var##_r) {                                     \
    call.responder->reject_text(var##_r.error_text()); \
    return;                                           \
  }                                                   \
  auto var = std::move(*var##_r);

// Same as ZELVIK_ARG but for coroutine handlers, where a plain return is not allowed, so the
// failure path uses co_return.
#define ZELVIK_TASK_ARG(var, reader, key)              \
  auto var##_r = fw::reader(call, key);                \
  if (!var##_r) {                                      \
    call.responder->reject_text(var##_r.error_text()); \
    co_return;                                         \
  }                                                    \
  auto var = std::move(*var##_r);

using InlineHandler = std::function<void(CommandCall&)>;
using TaskHandler = std::function<Awaitable(CommandCall)>;

// Each table row sets exactly one of run_inline and run_task. dispatch_command tests run_inline
// first.
struct Entry {
  const char* name;
  InlineHandler run_inline;
  TaskHandler run_task;
};

// --- Desktop shell commands ---------------------------------------------------

void profile_info_cmd(CommandCall& call) {
  // When no ProfileState is registered with the app, the call is rejected instead of being
  // answered with empty data.
  auto state = call.app->state<profile::ProfileState>();
  if (!state) {
    call.responder->reject_text("state not managed for field `state` on command `profile_info`");
    return;
  }
  answer(call, profile::profile_info(*state));
}

void log_from_webview_cmd(CommandCall& call) {
  // Arguments are read in order, so a bad `level` rejects the call before `message` is ever read.
  ZELVIK_ARG(level, arg_text, "level");
  ZELVIK_ARG(message, arg_text, "message");
  webview_log::log_from_webview(level, message);
  call.responder->resolve(nullptr);
}

// Takes the call by value so it lives in the coroutine frame across the co_await.
Awaitable open_new_profile_cmd(CommandCall call) {
  auto r = co_await profile::open_new_profile();
  answer(call, r);
}

const std::vector<Entry>& table() {
  // A function-local static, built once on first use and shared by dispatch_command and
  // served_commands.
  static const std::vector<Entry> entries = {
      {"profile_info", profile_info_cmd, nullptr},
      {"log_from_webview", log_from_webview_cmd, nullptr},
      {"open_new_profile", nullptr, open_new_profile_cmd},
  };
  return entries;
}

}  // namespace

bool dispatch_command(CommandCall call) {
  // Linear scan where the first matching name wins. Returns false when no entry matches, so the
  // caller can route the call elsewhere.
  for (const auto& e : table()) {
    if (call.name != e.name) continue;
    // Returns true even when the handler throws, because the catch blocks have already rejected
    // the call.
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
    // The lambda is mutable so the captured call can be moved again into the handler.
    spawn_task([run, call = std::move(call)]() mutable -> Awaitable {
      // The responder is copied before the call is moved into the handler, so the catch blocks can
      // still reject after the move.
      auto r = call.responder;
      try {
        co_await run(std::move(call));
      } catch (const std::exception& ex) {
        r->reject_text(std::string("command task failed: ") + ex.what());
      } catch (...) {
        r->reject_text("command task failed");
      }
    });
    // Reports the call as handled as soon as the task is spawned, before it finishes.
    return true;
  }
  return false;
}

std::vector<CommandInfo> served_commands() {
  std::vector<CommandInfo> out;
  // The flag is true for inline commands and false for task commands.
  for (const auto& e : table()) out.push_back({e.name, static_cast<bool>(e.run_inline)});
  return out;
}

}  // namespace zelvik::shell
