// A stand-in for the program's entry in the single-instance tests: takes the
// lock like the entry does, reports on stdout, and obeys commands on stdin.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/instance.h"

using namespace dovrelinth::platform;

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : kSingleInstanceName;
  auto got = AcquireSingleInstanceMutex(name);
  if (got.Err) {
    std::cout << "error " << got.Err.Message() << std::endl;
    return 2;
  }
  if (!got.Acquired) {
    std::cout << "busy" << std::endl;
    NotifyExistingInstance();
    return 0;
  }
  SetShowRequestHandler([] { std::cout << "shown" << std::endl; });
  std::cout << "acquired" << std::endl;
  for (std::string cmd; std::getline(std::cin, cmd);) {
    if (cmd == "release") {
      got.Handle->Release();
      got.Handle->Release();
      std::cout << "released" << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }
  return 0;
}
