// Process entry of the shell: runs the start-up sequence; when it returns
// (a start-up error or a focus hand-over) the process ends with code 0.
#include <string>
#include <vector>

#include "shell/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zelvik::shell::run(args);
  return 0;
}
