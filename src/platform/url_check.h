#pragma once
// The checks a URL passes before it is handed to the user's default handler.
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::platform {

// An http URL on 127.0.0.1 or localhost (any letter case), in its normalised
// form; otherwise "URL cục bộ không hợp lệ: %q" or "chỉ cho phép mở URL
// loopback (127.0.0.1/localhost): %q" with the input as received.
util::Result<std::string> CheckLocalURL(std::string_view url);

// An https URL with a host, in its normalised form; otherwise "URL không hợp
// lệ (chỉ chấp nhận https://): %q" with the input as received.
util::Result<std::string> CheckHTTPSURL(std::string_view url);

}  // namespace dovrelinth::platform
