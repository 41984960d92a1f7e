// vennic: the host tool. App accounts enter their containers through it,
// operators run the assistant from the host with it, and it is one entry
// point to the other vennic programs installed here.
#include "cmd/agent/app.h"

#ifndef VENNIC_COMMIT
#define VENNIC_COMMIT ""
#endif
#ifndef VENNIC_BUILD_TIME
#define VENNIC_BUILD_TIME ""
#endif

int main(int argc, char** argv) {
  using namespace vennic::hosttool;
  return Main(argc, argv, VersionText(kVersion, VENNIC_COMMIT, VENNIC_BUILD_TIME));
}
