// Process entry of the shell: runs the start-up sequence; when it returns
// (a start-up error or a focus hand-over) the process ends with code 0, its
// temporary folder gone (the event loop's own ends remove it themselves).
#include <string>
#include <vector>

#include "runtime/own_temp_dir.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zelvik::shell::run(args);
  zelvik::remove_own_temp_dir();
  return 0;
}
