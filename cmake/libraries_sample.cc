// A program linked the way the library check must refuse: against Debian
// 12's shared yaml-cpp, which Debian 13 names differently.
#include <yaml-cpp/yaml.h>

int main() { return YAML::Load("a: 1")["a"].as<int>() == 1 ? 0 : 1; }
