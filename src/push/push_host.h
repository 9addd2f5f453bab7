// What the push receiver needs of the shell, passed in as functions so that
// the same task runs in the shell and in the headless probe: the profile data
// folder, script evaluation in the main web view, and the end of the Viettel
// session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

inline constexpr const char* kFcmTarget = "zelvik_native_shell_lib::fcm_desktop";

struct PushHost {
  // The profile data folder; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Evaluates a script in the window "main". None: there is no such window,
  // or it does not show a page of the web app's origin or the local origin,
  // and nothing was done. Otherwise whether the script was handed over.
  std::function<std::optional<Result<void>>(const std::string& script)> eval_in_main;
  // The notification events: hands a script to the window "main" without
  // waiting for its outcome. Scripts are evaluated in the order given, each
  // under the same check as eval_in_main, and each outcome goes to
  // report_notification_dispatch (push_handler.h). None: the events go
  // through eval_in_main.
  std::function<void(SecretString script)> post_to_main;
  // Any thread, without waiting for the UI: which document the window "main"
  // shows, as a count that changes with every document it commits. None: no
  // such window, or not known (then nothing done in the page is remembered).
  std::function<std::optional<std::uint64_t>()> main_document;
  // Empties the Viettel session and advances its generation.
  std::function<Result<void>()> clear_viettel_token;
};

}  // namespace zelvik::push
