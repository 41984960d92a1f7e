// Use from tests that run the supervisor as a child process with paths and waits of their own.

// Runs the supervisor with its paths and waits given on the command line,
// for the tests: --home=DIR --socket=PATH --memory-max=PATH --listen=ADDR
// --tool=PATH --scale=FACTOR.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.h"

int main(int argc, char** argv) {
  vennic::agent::Options o;
  o.home = vennic::agent::HomeFromEnv();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto take = [&a](const char* flag, std::string* out) {
      std::string prefix = std::string(flag) + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      *out = a.substr(prefix.size());
      return true;
    };
    std::string scale;
    if (take("--home", &o.home) || take("--socket", &o.app_socket) ||
        take("--memory-max", &o.memory_max_file) || take("--listen", &o.listen_addr) ||
        take("--tool", &o.tool_path))
      continue;
    if (take("--scale", &scale)) {
      o.timing = vennic::agent::Timing{}.Scaled(std::strtod(scale.c_str(), nullptr));
      continue;
    }
    std::fprintf(stderr, "unknown flag %s\n", a.c_str());
    return 2;
  }
  vennic::agent::Agent(o).Run();
  return 0;
}
