// The command dispatcher: routes each admitted page call by its name to its
// handler, inline on the UI thread or as a task of its own on the run time.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"

namespace zelvik::shell {

// True when the name is one of the shell's commands (the call is taken and
// will be answered exactly once); false for every other name.
bool dispatch_command(fw::CommandCall call);

// The command names this build serves, and whether each runs inline.
struct CommandInfo {
  std::string name;
  bool inline_on_ui;
};
std::vector<CommandInfo> served_commands();

}  // namespace zelvik::shell
