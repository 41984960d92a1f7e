// Use from the sandbox tests that need the debug shell under a real terminal.

// Opens the debug shell of the app "blog" (uid and gid 1065536, identifier
// 0a1b2c3d4e5f) with the socket file, data directory and token of its
// arguments, then says how the shell ended and whether this program holds
// its terminal again.
#include <unistd.h>

#include <cstdio>

#include "node/sandbox/engine.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  vennic::sandbox::Engine engine(vennic::sandbox::kAppToolPath, argv[1], argv[2]);
  engine.SetIdentity([](const std::string&) -> vennic::Result<vennic::sandbox::AppIdentity> {
    return vennic::sandbox::AppIdentity{1065536, 1065536, "0a1b2c3d4e5f"};
  });
  vennic::Status st = engine.Shell("blog", argv[3]);
  std::printf("probe: %s; foreground: %s\n", st.ok() ? "ok" : st.error().message().c_str(),
              ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "yes" : "no");
  return 0;
}
