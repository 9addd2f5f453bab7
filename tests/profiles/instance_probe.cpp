// Test helper: "instance_probe DATA_DIR [--install-lock | --late]" runs acquire_instance
// for the folder (and then, as start-up does, wait_installation_lock; on its
// failure "error TEXT" is printed and the guard released).
// Prints "owner", "focused" or "error TEXT". An owner takes each focus request
// as the shell does (counting the times it would bring the window to the
// front; with "--late" it starts taking them only when told "take", like a
// shell whose window is not there yet) and then obeys
// commands on standard input: "count" prints "focus N", "release" releases
// the guard and prints "released", "take" starts taking requests, "limit"
// prints "limit N" (the connections its listener serves at once). At the end of input it exits
// without releasing, as the shell does when its window closes.
#include <atomic>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "profiles/instance.h"
#include "update/install_lock.h"

namespace di = zelvik::desktop_instance;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const bool late = argc == 3 && std::strcmp(argv[2], "--late") == 0;
  auto r = di::acquire_instance(argv[1]);
  if (!r) {
    std::cout << "error " << r.error_text() << std::endl;
    return 0;
  }
  if (std::holds_alternative<di::Focused>(*r)) {
    std::cout << "focused" << std::endl;
    return 0;
  }
  std::optional<di::InstanceGuard> guard(std::move(std::get<di::Owner>(*r).guard));
  if (argc == 3 && !late) {
    auto install = zelvik::app_update::wait_installation_lock();
    if (!install) {
      std::cout << "error " << install.error_text() << std::endl;
      guard.reset();
      return 0;
    }
  }
  auto count = std::make_shared<std::atomic<int>>(0);
  auto requested = guard->focus_requested();
  auto take = [count, requested] {
    di::take_focus_request(*requested, [count] {
      ++*count;
      return true;
    });
  };
  if (!late) guard->on_focus_request(take);
  std::cout << "owner" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") std::cout << "focus " << count->load() << std::endl;
    if (line == "limit") std::cout << "limit " << di::kMaxFocusConnections << std::endl;
    if (line == "take" && guard) {
      guard->on_focus_request(take);
      take();
      std::cout << "taking" << std::endl;
    }
    if (line == "release") {
      guard.reset();
      std::cout << "released" << std::endl;
    }
  }
  std::_Exit(0);  // like a normal exit of the shell: the guard is not released
}
