// zelvik_invoke: a headless command runner for tests and support. It builds the
// same application context, profile selection and dispatcher as the shell,
// without a window, reads one JSON object per line on standard input,
//   {"cmd": NAME, "args": {...}}        (an optional "id" is echoed back)
// and prints one compact JSON line per call: {"ok": VALUE} or {"err": TEXT}.
// Calls run concurrently; each answer is printed when it is ready.
// Options: --profile ID (as the shell), --endpoints FILE (endpoint overrides
// and an extra CA, read only by this tool).
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "framework/app.h"
#include "profiles/metadata.h"
#include "profiles/profile_selection.h"
#include "runtime/endpoints.h"
#include "runtime/https_client.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/private_files.h"
#include "shell/dispatcher.h"
#include "shell/profile_identifier.h"

using namespace zelvik;

namespace {

std::mutex out_mu;
std::atomic<int> in_flight{0};
std::atomic<bool> input_done{false};
GMainLoop* loop = nullptr;

// Answers keep the key order the command wrote.
using ojson = nlohmann::ordered_json;

void write_out(const std::string& text) {
  std::lock_guard lock(out_mu);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away: nothing to tell it
    done += static_cast<std::size_t>(n);
  }
}

// While the UI thread routes a batch of calls, the answers given on it are
// collected here and written together when the batch ends; every other
// answer is written as it comes, one write(2) a line.
thread_local std::string* t_batch = nullptr;

// Writes one answer line: `body` is an object's text without its closing
// brace; the echoed id (its JSON text, or empty for none) goes last.
void emit(std::string body, const std::string& id_text) {
  if (!id_text.empty()) {
    body += ",\"id\":";
    body += id_text;
  }
  body += "}\n";
  if (t_batch) {
    t_batch->append(body);
    return;
  }
  write_out(body);
}

// An answer built as a value (the error lines of this tool, which may quote
// the bytes of a line that is not UTF-8).
void emit(const ojson& line, const std::string& id_text) {
  std::string body = dump_valid_utf8(line);
  body.pop_back();
  emit(std::move(body), id_text);
}

// Checks that a text is one JSON value nested at most `max_depth` levels,
// without building it.
class CheckSax {
 public:
  explicit CheckSax(std::size_t max_depth) : max_depth_(max_depth) {}
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(ojson::number_integer_t) { return true; }
  bool number_unsigned(ojson::number_unsigned_t) { return true; }
  bool number_float(ojson::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(ojson::binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= max_depth_; }
  bool key(std::string&) { return true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_ <= max_depth_; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

// Answers carry outside values (server answers, page arguments) already read
// within the limit, a few levels down.
bool is_bounded_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  CheckSax sax(2 * kJsonNestingLimit);
  try {
    return ojson::sax_parse(text.begin(), text.end(), &sax, ojson::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

// The line of a command's answer. Every handler answers with a compact JSON
// text, which goes into the line as it is: {"ok": VALUE} or, for a rejection
// with a string, {"err": TEXT}; any other answer text is quoted as a string.
std::string answer_body(bool ok, const std::string& text) {
  std::string body;
  body.reserve(text.size() + 24);
  body += ok ? "{\"ok\":" : "{\"err\":";
  if (is_bounded_json(text) && (ok || text.front() == '"')) {
    body += text;
  } else {
    body += dump_valid_utf8(ojson(text));
  }
  return body;
}

// Standard input a block at a time, split into lines ("\n" ends a line; a
// last line without one counts too), as std::getline would give them.
class LineReader {
 public:
  // Calls `line` for each complete line of the next block; false at the end.
  template <class F>
  bool next_block(F&& line) {
    char block[64 << 10];
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, block, sizeof block);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (!partial_.empty()) line(std::string_view(std::exchange(partial_, std::string())));
      return false;
    }
    std::string_view rest(block, static_cast<std::size_t>(n));
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      if (partial_.empty()) {
        line(rest.substr(0, nl));
      } else {
        partial_.append(rest.substr(0, nl));
        std::string whole = std::exchange(partial_, std::string());
        line(std::string_view(whole));
      }
      rest.remove_prefix(nl + 1);
    }
    partial_.append(rest);
    return true;
  }

 private:
  std::string partial_;
};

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
  https::init_process();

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
  auto app = builder.build_headless(std::move(*ctx));
  if (!app) return fail(app.error_text());
  fw::AppHandle handle = *app;

  loop = g_main_loop_new(nullptr, FALSE);
  std::thread reader([handle] {
    LineReader input;
    bool more = true;
    while (more) {
      // The calls of one block of input reach the UI thread together: one
      // hand-over, and one write of the answers given there, per block.
      std::vector<fw::CommandCall> calls;
      more = input.next_block([&](std::string_view line) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        // The line holds the arguments one level down: they get the same
        // nesting limit as the page's argument object in the shell.
        auto parsed = parse_json_bounded(line, JsonLimits{kJsonNestingLimit + 1});
        fw::json req = parsed ? std::move(*parsed) : fw::json();
        // The echoed id keeps the value it was given (bounded by the line's limit).
        std::string id_text;
        if (req.is_object()) {
          if (auto it = req.find("id"); it != req.end() && !it->is_null()) id_text = it->dump();
        }
        if (!parsed) {
          emit(ojson{{"err", "each line must be a JSON object with a string \"cmd\": " +
                                 parsed.error_text()}},
               id_text);
          return;
        }
        if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
          emit(ojson{{"err", "each line must be a JSON object with a string \"cmd\""}}, id_text);
          return;
        }
        ++in_flight;
        fw::CommandCall call;
        call.name = std::move(req["cmd"].get_ref<std::string&>());
        call.args = req.contains("args") ? std::move(req["args"]) : fw::json::object();
        call.app = handle;
        call.responder = std::make_shared<fw::Responder>(
            [id_text = std::move(id_text)](bool ok, std::string text) {
              emit(answer_body(ok, text), id_text);
              --in_flight;
              maybe_quit();
            });
        calls.push_back(std::move(call));
      });
      if (calls.empty()) continue;
      fw::App::run_on_ui([handle, calls = std::move(calls)]() mutable {
        std::string answers;
        t_batch = &answers;
        for (auto& call : calls) {
          // Every line is answered, whatever happens to its call.
          auto responder = call.responder;
          try {
            handle->route(std::move(call));
          } catch (const std::exception& e) {
            responder->reject_text(std::string("command failed: ") + e.what());
          } catch (...) {
            responder->reject_text("command failed");
          }
        }
        t_batch = nullptr;
        if (!answers.empty()) write_out(answers);
      });
    }
    input_done = true;
    maybe_quit();
  });
  // The main loop is the "UI thread" of inline commands.
  g_main_loop_run(loop);
  reader.join();
  std::_Exit(0);
}
