#include "util/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/file.h"

namespace dovrelinth::util {

namespace fs = std::filesystem;

Error WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (Error err = platform::WriteFileSynced(tmp, data, mode)) return err;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error::FromCode(ec, "rename " + tmp.string() + " " + path.string() + ": " +
                                   std::error_code(ec).message());
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    std::error_code ec(e, std::generic_category());
    Error err = Error::FromCode(ec, "open " + path.string() + ": " + ec.message());
    if (e == ENOENT) err = err.WithKind("not_found");
    return err;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New("read " + path.string() + ": I/O error");
  return data;
}

Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromCode(ec, "mkdir " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace dovrelinth::util
