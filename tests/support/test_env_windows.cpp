#include <cstdlib>

#include "platform/windows/win_util.h"
#include "test_env.h"

namespace dovrelinth::testsupport {

void SetEnv(const char* name, const std::optional<std::string>& value) {
  // The C runtime's wide environment is the one the program reads. An empty
  // value removes the variable there.
  auto wname = platform::win::Utf16(name);
  auto wvalue = platform::win::Utf16(value ? *value : std::string());
  if (wname && wvalue) ::_wputenv_s(wname->c_str(), wvalue->c_str());
}

}  // namespace dovrelinth::testsupport
