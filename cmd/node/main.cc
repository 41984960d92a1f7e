#include <cstdio>
#include <cstdlib>

#include "cmd/node/commands.h"
#include "cmd/util/guard.h"

int main(int argc, char** argv) {
  int status = vennic::cmdutil::Guarded([&] { return vennic::cmdnode::Main(argc, argv); });
  // The daemon's background tasks are not waited for: they end with the
  // process, before any static object is torn down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
