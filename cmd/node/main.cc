#include <cstdio>
#include <cstdlib>

#include "cmd/node/commands.h"
#include "cmd/util/guard.h"

int main(int argc, char** argv) {
  int status = vennic::cmdutil::Guarded([&] { return vennic::cmdnode::Main(argc, argv); });
  // Serve has waited for the daemon's loops and tasks; what may still run
  // (idle worker threads of the link) ends with the process, before any
  // static object is torn down under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
