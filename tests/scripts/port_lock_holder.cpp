// Takes a port lock through tests/port_lock.h for port_lock_test.py:
// port_lock_holder DIR NAME prints "held" once it holds DIR's lock NAME and
// keeps it until a line arrives on standard input.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/port_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  zelvik::test::hold_port_lock(argv[2], argv[1]);
  std::printf("held\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
