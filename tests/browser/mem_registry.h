#pragma once
// An in-memory registry for tests: two hives of string values, a switch for
// the machine hive's write access, injected write/delete failures, values of
// another type, and a log of every change in order.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace dovrelinth::testing {

class MemRegistry : public platform::RegBackend {
 public:
  bool CanWriteHKLM() override;
  util::Error DeleteValue(std::string_view scope, std::string_view key,
                          std::string_view name) override;
  util::Result<std::optional<std::string>> GetString(std::string_view scope, std::string_view key,
                                                     std::string_view name) override;
  util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                        std::string_view value) override;

  void SetHKLMWritable(bool writable);
  // Later writes (set or delete) of this value name fail, in any hive and key.
  void FailWritesOf(std::string name);
  // Stores a value of a non-string type: reading it is an error.
  void PutNonString(std::string_view scope, std::string_view key, std::string_view name);

  // Direct access for assertions and set-up, bypassing failures and the log.
  std::optional<std::string> Get(std::string_view scope, std::string_view key,
                                 std::string_view name) const;
  void Put(std::string_view scope, std::string_view key, std::string_view name,
           std::string_view value);
  // Every name under the key, in name order ("name=value", "name=<binary>").
  std::vector<std::string> Dump(std::string_view scope, std::string_view key) const;
  // Changes made through the interface: "set HKCU Name=Value" / "del HKCU Name".
  std::vector<std::string> Log() const;
  void ClearLog();

 private:
  struct Value {
    std::string text;
    bool isString = true;
  };
  using Key = std::map<std::string, Value>;
  static std::string hive(std::string_view scope);
  static std::string path(std::string_view scope, std::string_view key);

  mutable std::mutex mu_;
  bool hklmWritable_ = false;
  std::set<std::string> failing_;
  std::map<std::string, Key> keys_;
  std::vector<std::string> log_;
};

}  // namespace dovrelinth::testing
