/*
 * Serializes JSON with HTML-sensitive characters escaped, parses text into a Json with parse
 * failures turned into errors of kind "json", and decodes object fields into plain C++ values.
 * DecodeField looks a key up through FindKey and hands the value to the DecodeValue overload for
 * the target type, which for integers goes through DecodeInt's range checks. A missing key or a
 * JSON null leaves the target as it was, so callers can preset defaults; a wrong type or an
 * out-of-range number gives an error naming the key.
 */
#include "util/json.h"

#include <limits>

#include <fmt/format.h>

#include "util/format.h"

namespace dovrelinth::util {

std::string DumpJSON(const Json& j, int indent) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so the scan
  // below always has complete text to work on.
  const std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // These bytes only ever occur inside strings in JSON text, so a plain
    // scan is enough.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::Kind("json", fmt::format("JSON không hợp lệ: {}", e.what()));
  }
}

const Json* FindKey(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  // An exact match wins; otherwise the first key equal under ASCII case folding, in the object's
  // iteration order, is taken.
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i)
    if (EqualFold(i.key(), key)) return &*i;
  return nullptr;
}

namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const Json& v, std::string_view what, std::string_view want) {
  return Error::Kind("json", fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                         TypeName(v), what, want));
}

template <typename Int>
Error DecodeInt(const Json& v, std::string_view what, Int& out, std::string_view tname) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return Error::Kind("json", fmt::format("json: number {} overflows field {} of type {}", u,
                                               what, tname));
      out = static_cast<Int>(u);
      return {};
    }
    const auto s = v.get<std::int64_t>();
    // The s > 0 guard keeps a negative s out of the unsigned comparison; -1 into uint32 fails the
    // min test (0), and 3000000000 into int fails the max test.
    if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) >
                      static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
      return Error::Kind("json", fmt::format("json: number {} overflows field {} of type {}", s,
                                             what, tname));
    out = static_cast<Int>(s);
    return {};
  }
  // Numbers written with a fraction or exponent, such as 2.0, are stored as floats by the parser
  // and refused here.
  if (v.is_number_float())
    return Error::Kind("json", fmt::format("json: cannot unmarshal number {} into field {} of type {}",
                                           v.dump(), what, tname));
  return TypeError(v, what, tname);
}

}  // namespace

Error DecodeValue(const Json& v, std::string_view what, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, what, "bool");
  out = v.get<bool>();
  return {};
}

Error DecodeValue(const Json& v, std::string_view what, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, what, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeValue(const Json& v, std::string_view what, int& out) {
  return DecodeInt(v, what, out, "int");
}
Error DecodeValue(const Json& v, std::string_view what, std::int64_t& out) {
  return DecodeInt(v, what, out, "int64");
}
Error DecodeValue(const Json& v, std::string_view what, std::uint32_t& out) {
  return DecodeInt(v, what, out, "uint32");
}

template <typename T>
static Error DecodeFieldT(const Json& obj, std::string_view key, T& out) {
  const Json* v = FindKey(obj, key);
  if (!v) return {};
  // The key asked for, not the spelling found in the object, labels any error.
  return DecodeValue(*v, key, out);
}

Error DecodeField(const Json& obj, std::string_view key, bool& out) {
  return DecodeFieldT(obj, key, out);
}
Error DecodeField(const Json& obj, std::string_view key, std::string& out) {
  return DecodeFieldT(obj, key, out);
}
Error DecodeField(const Json& obj, std::string_view key, int& out) {
  return DecodeFieldT(obj, key, out);
}
Error DecodeField(const Json& obj, std::string_view key, std::int64_t& out) {
  return DecodeFieldT(obj, key, out);
}
Error DecodeField(const Json& obj, std::string_view key, std::uint32_t& out) {
  return DecodeFieldT(obj, key, out);
}

Error DecodeField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // Items are collected apart so that a bad element leaves out untouched; each element's error
  // names the array's key.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    std::string s;
    if (Error err = DecodeValue(e, key, s)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

}  // namespace dovrelinth::util
