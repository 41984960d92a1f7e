// vennic: the host tool. App accounts enter their containers through it,
// operators run the assistant from the host with it, and it is one entry
// point to the other vennic programs installed here.
#include "base/version.h"
#include "cmd/agent/app.h"
#include "cmd/util/guard.h"

int main(int argc, char** argv) {
  return vennic::cmdutil::Guarded(
      [&] { return vennic::hosttool::Main(argc, argv, vennic::BuildVersion()); });
}
