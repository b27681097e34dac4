#include <string>
#include <vector>

#include "entry/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return dovrelinth::entry::Main(args);
}
