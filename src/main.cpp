/*
 * Turns argc and argv into a list of strings and returns the entry's exit code.
 */
#include <string>
#include <vector>

#include "entry/entry.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = dovrelinth::platform::CommandLineArgs(argc, argv);
  return dovrelinth::entry::Main(args);
}
