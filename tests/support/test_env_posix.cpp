/*
 * POSIX SetEnv: setenv with overwrite for a value, unsetenv for nullopt.
 */
#include <cstdlib>

#include "test_env.h"

namespace dovrelinth::testsupport {

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace dovrelinth::testsupport
