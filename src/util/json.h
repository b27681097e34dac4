#pragma once
// JSON helpers over nlohmann::ordered_json that read and write the forms the
// product's files and APIs use: keys in field order, "<", ">" and "&" inside
// strings escaped as \u003c \u003e \u0026, and decoding that matches keys
// without regard to case, ignores unknown keys, keeps defaults for missing
// keys and null values, and fails on a value of the wrong type.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace dovrelinth::util {

using Json = nlohmann::ordered_json;

// Serialises j. indent < 0 gives the compact form; otherwise each level is
// indented by that many spaces. No trailing newline.
std::string DumpJSON(const Json& j, int indent = -1);

// Parses a complete JSON text. Errors carry a readable reason.
Result<Json> ParseJSON(std::string_view text);

// Finds a member of an object: an exact key match first, then one that
// matches without regard to ASCII case. nullptr when absent or j is not an
// object.
const Json* FindKey(const Json& j, std::string_view key);

// Field decoders. A missing key or a null value leaves `out` unchanged and
// succeeds; a value of another type is an error naming the key.
Error DecodeField(const Json& obj, std::string_view key, bool& out);
Error DecodeField(const Json& obj, std::string_view key, std::string& out);
Error DecodeField(const Json& obj, std::string_view key, int& out);
Error DecodeField(const Json& obj, std::string_view key, std::int64_t& out);
Error DecodeField(const Json& obj, std::string_view key, std::uint32_t& out);
Error DecodeField(const Json& obj, std::string_view key, std::vector<std::string>& out);

// Value decoders used by the field decoders and for list elements.
Error DecodeValue(const Json& v, std::string_view what, bool& out);
Error DecodeValue(const Json& v, std::string_view what, std::string& out);
Error DecodeValue(const Json& v, std::string_view what, int& out);
Error DecodeValue(const Json& v, std::string_view what, std::int64_t& out);
Error DecodeValue(const Json& v, std::string_view what, std::uint32_t& out);

}  // namespace dovrelinth::util
