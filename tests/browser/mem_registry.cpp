#include "mem_registry.h"

#include <fmt/format.h>

namespace dovrelinth::testing {

std::string MemRegistry::hive(std::string_view scope) {
  return scope == platform::kScopeHKLM ? "HKLM" : "HKCU";
}

std::string MemRegistry::path(std::string_view scope, std::string_view key) {
  return hive(scope) + "\\" + std::string(key);
}

bool MemRegistry::CanWriteHKLM() {
  std::lock_guard lk(mu_);
  return hklmWritable_;
}

util::Error MemRegistry::DeleteValue(std::string_view scope, std::string_view key,
                                     std::string_view name) {
  std::lock_guard lk(mu_);
  if (failing_.count(std::string(name))) return util::Errorf("Access is denied ({})", name);
  log_.push_back(fmt::format("del {} {}", hive(scope), name));
  auto it = keys_.find(path(scope, key));
  if (it != keys_.end()) it->second.erase(std::string(name));
  return {};
}

util::Result<std::optional<std::string>> MemRegistry::GetString(std::string_view scope,
                                                                std::string_view key,
                                                                std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(path(scope, key));
  if (it == keys_.end()) return std::optional<std::string>();
  auto v = it->second.find(std::string(name));
  if (v == it->second.end()) return std::optional<std::string>();
  if (!v->second.isString) return util::Error::New("unexpected value type");
  return std::optional<std::string>(v->second.text);
}

util::Error MemRegistry::SetString(std::string_view scope, std::string_view key,
                                   std::string_view name, std::string_view value) {
  std::lock_guard lk(mu_);
  if (failing_.count(std::string(name))) return util::Errorf("Access is denied ({})", name);
  log_.push_back(fmt::format("set {} {}={}", hive(scope), name, value));
  keys_[path(scope, key)][std::string(name)] = Value{std::string(value), true};
  return {};
}

void MemRegistry::SetHKLMWritable(bool writable) {
  std::lock_guard lk(mu_);
  hklmWritable_ = writable;
}

void MemRegistry::FailWritesOf(std::string name) {
  std::lock_guard lk(mu_);
  failing_.insert(std::move(name));
}

void MemRegistry::PutNonString(std::string_view scope, std::string_view key,
                               std::string_view name) {
  std::lock_guard lk(mu_);
  keys_[path(scope, key)][std::string(name)] = Value{"", false};
}

std::optional<std::string> MemRegistry::Get(std::string_view scope, std::string_view key,
                                            std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(path(scope, key));
  if (it == keys_.end()) return std::nullopt;
  auto v = it->second.find(std::string(name));
  if (v == it->second.end() || !v->second.isString) return std::nullopt;
  return v->second.text;
}

void MemRegistry::Put(std::string_view scope, std::string_view key, std::string_view name,
                      std::string_view value) {
  std::lock_guard lk(mu_);
  keys_[path(scope, key)][std::string(name)] = Value{std::string(value), true};
}

std::vector<std::string> MemRegistry::Dump(std::string_view scope, std::string_view key) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto it = keys_.find(path(scope, key));
  if (it == keys_.end()) return out;
  for (const auto& [name, v] : it->second)
    out.push_back(name + "=" + (v.isString ? v.text : std::string("<binary>")));
  return out;
}

std::vector<std::string> MemRegistry::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void MemRegistry::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

}  // namespace dovrelinth::testing
