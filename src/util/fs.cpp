#include "util/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <type_traits>

#include "platform/file.h"

namespace dovrelinth::util {

namespace fs = std::filesystem;

std::string PathText(const fs::path& path) {
  try {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
  } catch (const std::exception&) {
    // Not valid UTF-16 (a lone surrogate): keep what can be shown.
    std::string out;
    for (auto c : path.native()) {
      const auto u = static_cast<std::make_unsigned_t<decltype(c)>>(c);
      out += (u > 0 && u < 0x80) ? static_cast<char>(u) : '?';
    }
    return out;
  }
}

fs::path PathFromText(std::string_view text) {
  try {
    return fs::path(std::u8string(text.begin(), text.end()));
  } catch (const std::exception&) {
    // Not valid UTF-8: keep the ASCII part.
    std::string ascii;
    for (char c : text) ascii += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    return fs::path(ascii);
  }
}

Error WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (Error err = platform::WriteFileSynced(tmp, data, mode)) return err;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error::FromCode(ec, "rename " + PathText(tmp) + " " + PathText(path) + ": " +
                                   std::error_code(ec).message());
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    std::error_code ec(e, std::generic_category());
    Error err = Error::FromCode(ec, "open " + PathText(path) + ": " + ec.message());
    if (e == ENOENT) err = err.WithKind("not_found");
    return err;
  }
  // Some systems open a folder for reading; its first read then fails.
  // istream::read turns the stream buffer's exception for that into badbit
  // (iterating the buffer directly would let it escape).
  std::string data;
  char buf[64 * 1024];
  errno = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, in.gcount());
  if (in.bad()) {
    const int e = errno;
    std::error_code isDir;
    const std::string why = fs::is_directory(path, isDir)
                                ? std::string("is a directory")
                                : (e != 0 ? std::generic_category().message(e) : "I/O error");
    return Error::New("read " + PathText(path) + ": " + why);
  }
  return data;
}

Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromCode(ec, "mkdir " + PathText(dir) + ": " + ec.message());
  return {};
}

}  // namespace dovrelinth::util
