// vennic-app: the in-container tool, mounted into every app container as
// "/usr/bin/vennic". Its hidden "agent" command is the container's main
// process; by hand it is the app owner's command line.
#include "appcli/commands.h"
#include "cmd/util/guard.h"

int main(int argc, char** argv) {
  return vennic::cmdutil::Guarded([&] { return vennic::appcli::Main(argc, argv); });
}
