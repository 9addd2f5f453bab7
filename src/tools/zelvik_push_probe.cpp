// zelvik_push_probe: runs the shell's push task without a window, for tests,
// benchmarks and support. Every script the task would evaluate in the main
// web view is printed as one line "EVAL <script>"; a clear of the Viettel
// session prints "VIETTEL_CLEARED". A line "rotate" on standard input asks
// for a new registration ("ROTATE ok" or "ROTATE error: TEXT"); the end of
// standard input ends the probe.
// Options:
//   --data-dir DIR      folder of the registration file and the log (required)
//   --endpoints FILE    push host overrides and an extra CA (only this tool reads it):
//                       push_checkin_host, push_register_host, push_installations_host,
//                       push_registrations_host, push_send_origin, push_mcs_host, extra_ca_file
//   --idle-ms N, --heartbeat-ms N, --reconnect-ms N, --retry-ms N, --login-ms N,
//   --connect-ms N, --http-ms N, --register3-ms N   shorter waits for tests (defaults:
//                       the shell's; --register3-ms bounds each legacy registration attempt)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "push/fcm_desktop.h"
#include "push/push_config.h"
#include "runtime/https_client.h"
#include "runtime/log.h"
#include "viettel/viettel_commands.h"

using namespace zelvik;

namespace {

std::mutex g_out;

void line(const std::string& text) {
  std::lock_guard lock(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage(const std::string& why) {
  std::cerr << "zelvik_push_probe: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string endpoints_file;
  push::PushTiming timing;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    auto ms = [&](std::chrono::milliseconds& field) {
      const std::string v = value();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
      field = std::chrono::milliseconds(std::stoll(v));
      return true;
    };
    bool ok = true;
    if (a == "--data-dir") {
      data_dir = value();
    } else if (a == "--endpoints") {
      endpoints_file = value();
    } else if (a == "--idle-ms") {
      ok = ms(timing.connection.idle);
    } else if (a == "--heartbeat-ms") {
      ok = ms(timing.connection.heartbeat);
    } else if (a == "--reconnect-ms") {
      ok = ms(timing.reconnect_wait);
    } else if (a == "--retry-ms") {
      ok = ms(timing.retry_wait);
    } else if (a == "--login-ms") {
      ok = ms(timing.connection.login);
    } else if (a == "--connect-ms") {
      ok = ms(timing.connection.connect);
    } else if (a == "--register3-ms") {
      ok = ms(timing.registration.legacy_timeout);
    } else if (a == "--http-ms") {
      ok = ms(timing.http_timeout);
      timing.connection.http_timeout = timing.http_timeout;
    } else {
      return usage("unknown option " + a);
    }
    if (!ok) return usage("option " + a + " needs a number of milliseconds");
  }
  if (data_dir.empty()) return usage("--data-dir DIR is required");
  if (!endpoints_file.empty()) {
    if (auto r = push::load_push_endpoint_overrides(endpoints_file); !r) {
      return usage(r.error_text());
    }
  }
  https::init_process();
  if (auto logged = log::init_file_log(data_dir); !logged) {
    std::cerr << "zelvik_push_probe: " << logged.error_text() << "; no log is kept" << std::endl;
  }

  push::PushHost host;
  host.data_dir = [dir = std::filesystem::path(
                       data_dir)]() -> std::optional<std::filesystem::path> { return dir; };
  host.eval_in_main = [](const std::string& script) -> std::optional<Result<void>> {
    line("EVAL " + script);
    return Result<void>{};
  };
  // The notification events as the shell hands them over, without an answer
  // (printed at once: this tool has no UI thread to batch them for).
  host.post_to_main = [](SecretString script) { line("EVAL " + script.str()); };
  host.clear_viettel_token = []() -> Result<void> {
    auto r = viettel::clear_viettel_token();
    line("VIETTEL_CLEARED");
    return r;
  };
  push::PushSetup setup = push::default_push_setup(std::move(host));
  setup.timing = timing;
  push::start_fcm_desktop(std::move(setup));

  std::string input;
  while (std::getline(std::cin, input)) {
    if (input == "rotate") {
      auto r = push::rotate_fcm_registration();
      line(r ? "ROTATE ok" : "ROTATE error: " + r.error_text());
    }
  }
  log::flush();
  std::fflush(stdout);
  std::_Exit(0);
}
