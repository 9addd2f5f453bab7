// A web process's end: the window's reload budget, its log record, and the
// web view's signal.
#include "framework/web_process_death.h"

#include "framework/failure_page.h"
#include "framework/native.h"
#include "runtime/log.h"

namespace fw {

namespace {

constexpr const char* kWebProcessLog = "zelvik_native_shell_lib::framework::web_process";

// What the view keeps for the signal: its window's label, the limit of its
// web process, and its reloads.
struct DeathWatch {
  std::string window;
  unsigned limit_mib = 0;
  ReloadBudget budget;
};

// Logs the end and loads the page again within the budget, else shows why.
void ended(WebKitWebView* view, DeathWatch& watch, WebProcessEnd why, unsigned limit_mib) {
  const auto now = ReloadBudget::Clock::now();
  const bool reload = watch.budget.take(now);
  zelvik::log::warn(kWebProcessLog, web_process_end_record(watch.window, why, limit_mib, reload,
                                                           watch.budget.recent(now)));
  if (reload) {
    webkit_web_view_reload(view);
    return;
  }
  // The page says why, and its Reload link loads the page's address again
  // when the user chooses: the address is its base too (without one, the
  // link would lead to about:blank). (One string literal: its text ends with
  // a NUL.)
  const std::string_view page =
      why == WebProcessEnd::Crashed ? kStoppedPage : kStoppedForMemoryPage;
  const char* uri = webkit_web_view_get_uri(view);
  webkit_web_view_load_alternate_html(view, page.data(), uri, uri);
}

void terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* watch = static_cast<DeathWatch*>(data);
  const WebProcessEnd why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessEnd::ExceededMemoryLimit
      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? WebProcessEnd::TerminatedByShell
                                                         : WebProcessEnd::Crashed;
  if (why == WebProcessEnd::TerminatedByShell) {
    zelvik::log::warn(kWebProcessLog,
                      web_process_end_record(watch->window, why, watch->limit_mib, false, 0));
    return;
  }
  ended(view, *watch, why, watch->limit_mib);
}

constexpr const char* kWatchKey = "zelvik-death-watch";

}  // namespace

void network_process_ended(WebKitWebView* view, unsigned network_limit_mib) {
  auto* watch = static_cast<DeathWatch*>(g_object_get_data(G_OBJECT(view), kWatchKey));
  if (watch) ended(view, *watch, WebProcessEnd::NetworkProcessEnded, network_limit_mib);
}

void connect_web_process_death(WebKitWebView* view, Window* window, unsigned limit_mib) {
  auto* watch = new DeathWatch{window ? window->label() : "", limit_mib, {}};
  g_object_set_data_full(G_OBJECT(view), kWatchKey, watch,
                         [](gpointer p) { delete static_cast<DeathWatch*>(p); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(terminated), watch);
}

void ReloadBudget::forget(Clock::time_point now) {
  while (!allowed_.empty() && now - allowed_.front() >= kWindow) allowed_.pop_front();
}

bool ReloadBudget::take(Clock::time_point now) {
  forget(now);
  if (allowed_.size() >= kReloads) return false;
  allowed_.push_back(now);
  return true;
}

std::size_t ReloadBudget::recent(Clock::time_point now) {
  forget(now);
  return allowed_.size();
}

std::string web_process_end_record(const std::string& window, WebProcessEnd why, unsigned limit_mib,
                                   bool reloaded, std::size_t reloads) {
  std::string text = "[WebProcess] The web process of window " + window + " ended: ";
  switch (why) {
    case WebProcessEnd::ExceededMemoryLimit:
      text += "it exceeded its memory limit of " + std::to_string(limit_mib) + " MiB";
      break;
    case WebProcessEnd::Crashed:
      text += "it crashed or was killed";
      break;
    case WebProcessEnd::TerminatedByShell:
      text += "the shell ended it";
      break;
    case WebProcessEnd::NetworkProcessEnded:
      text = "[WebProcess] The network process behind window " + window +
             " ended (at its memory limit of " + std::to_string(limit_mib) +
             " MiB, or past its temporary files' bound, or killed)";
      break;
  }
  if (why == WebProcessEnd::TerminatedByShell) return text;
  if (reloaded) {
    return text + "; the page is loaded again (" + std::to_string(reloads) + " of " +
           std::to_string(ReloadBudget::kReloads) + " in " +
           std::to_string(ReloadBudget::kWindow.count()) + " s)";
  }
  return text + "; it was loaded again " + std::to_string(ReloadBudget::kReloads) +
         " times in the last " + std::to_string(ReloadBudget::kWindow.count()) +
         " s: the window shows why and waits for the user's reload";
}

}  // namespace fw
