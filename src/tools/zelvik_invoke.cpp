// zelvik_invoke: a headless command runner for tests and support. It builds the
// same application context, profile selection and dispatcher as the shell,
// without a window, reads one JSON object per line on standard input,
//   {"cmd": NAME, "args": {...}}        (an optional "id" is echoed back)
// and prints one compact JSON line per call: {"ok": VALUE} or {"err": TEXT}.
// Calls run concurrently; each answer is printed when it is ready.
// Options: --profile ID (as the shell), --endpoints FILE (endpoint overrides
// and an extra CA, read only by this tool).
#include <curl/curl.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/app_context.h"
#include "framework/app.h"
#include "profiles/metadata.h"
#include "profiles/profile_selection.h"
#include "runtime/endpoints.h"
#include "runtime/json_limited.h"
#include "runtime/private_files.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"

using namespace zelvik;

namespace {

std::mutex out_mu;
std::atomic<int> in_flight{0};
std::atomic<bool> input_done{false};
GMainLoop* loop = nullptr;

// Answers keep the key order the command wrote.
using ojson = nlohmann::ordered_json;

void emit(const ojson& line) {
  std::lock_guard lock(out_mu);
  std::cout << line.dump() << std::endl;
}

// The echoed id keeps the value it was given (bounded by the line's limit).
ojson to_ordered(const fw::json& v) {
  auto r = parse_ordered_json_bounded(v.dump(), JsonLimits{kJsonNestingLimit + 1});
  return r ? std::move(*r) : ojson();
}

void maybe_quit() {
  if (input_done && in_flight == 0) {
    fw::App::run_on_ui([] { g_main_loop_quit(loop); });
  }
}

int fail(const std::string& text) {
  std::cerr << "zelvik_invoke: " << text << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> shell_args;
  std::string endpoints_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--endpoints" && i + 1 < argc) {
      endpoints_file = argv[++i];
    } else if (a.rfind("--endpoints=", 0) == 0) {
      endpoints_file = a.substr(12);
    } else {
      shell_args.push_back(a);
    }
  }
  if (!endpoints_file.empty()) {
    if (auto r = load_endpoint_overrides(endpoints_file); !r) return fail(r.error_text());
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto ctx = config::build_app_context(config::embedded_assets());
  if (!ctx) return fail(ctx.error_text());
  auto selection = profile::parse_profile_args(shell_args);
  if (!selection) return fail(selection.error_text());
  shell::apply_profile_identifier(ctx->config, selection->id);
  auto data_dir = profile::profile_data_dir(ctx->config.identifier);
  if (!data_dir) return fail(data_dir.error_text());
  if (auto made = make_private_dirs(*data_dir); !made) return fail(made.error_text());
  auto metadata = profile::load_or_create_metadata(*data_dir, *selection);
  if (!metadata) return fail(metadata.error_text());

  fw::Builder builder;
  builder.manage(std::make_shared<profile::ProfileState>(*data_dir, *selection, *metadata))
      .invoke_handler(shell::dispatch_command);
  auto app = builder.build(std::move(*ctx), /*headless=*/true);
  if (!app) return fail(app.error_text());
  fw::AppHandle handle = *app;

  loop = g_main_loop_new(nullptr, FALSE);
  std::thread reader([handle] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The line holds the arguments one level down: they get the same
      // nesting limit as the page's argument object in the shell.
      auto parsed = parse_json_bounded(line, JsonLimits{kJsonNestingLimit + 1});
      fw::json req = parsed ? std::move(*parsed) : fw::json();
      ojson id = req.is_object() && req.contains("id") ? to_ordered(req["id"]) : ojson();
      auto reply = [id](ojson body) {
        if (!id.is_null()) body["id"] = id;
        emit(body);
      };
      if (!parsed) {
        reply(ojson{{"err", "each line must be a JSON object with a string \"cmd\": " +
                                parsed.error_text()}});
        continue;
      }
      if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        reply(ojson{{"err", "each line must be a JSON object with a string \"cmd\""}});
        continue;
      }
      ++in_flight;
      fw::CommandCall call;
      call.name = req["cmd"].get<std::string>();
      call.args = req.contains("args") ? req["args"] : fw::json::object();
      call.app = handle;
      call.responder = std::make_shared<fw::Responder>([reply](bool ok, std::string text) {
        // Answers carry outside values (server answers, page arguments)
        // already read within the limit, a few levels down.
        auto value = parse_ordered_json_bounded(text, JsonLimits{2 * kJsonNestingLimit});
        if (ok) {
          reply(ojson{{"ok", value ? std::move(*value) : ojson(text)}});
        } else {
          reply(ojson{{"err", value && value->is_string() ? std::move(*value) : ojson(text)}});
        }
        --in_flight;
        maybe_quit();
      });
      fw::App::run_on_ui([handle, call]() mutable { handle->route(std::move(call)); });
    }
    input_done = true;
    maybe_quit();
  });
  // The main loop is the "UI thread" of inline commands.
  g_main_loop_run(loop);
  reader.join();
  std::cout.flush();
  std::_Exit(0);
}
