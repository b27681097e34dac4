#include "test_env.h"

#include "platform/env.h"

namespace dovrelinth::testsupport {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), saved_(platform::GetEnv(name)) {
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_.c_str(), saved_); }

}  // namespace dovrelinth::testsupport
