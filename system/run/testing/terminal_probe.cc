// Use from the tests of terminal commands that need a real terminal.

// Runs its arguments as a terminal command and then says, on standard
// output, how the command ended and whether this program's group holds the
// terminal again.
#include <unistd.h>

#include <cstdio>

#include "system/run/process.h"

int main(int argc, char** argv) {
  vennic::run::Args args(argv + 1, argv + argc);
  vennic::run::Outcome o = vennic::run::Execute({.args = args, .terminal = true});
  std::printf("probe: %s; foreground: %s\n", o.status.ok() ? "ok" : o.status.error().message().c_str(),
              ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "yes" : "no");
  return 0;
}
