// One GET through the program's HTTP client, from a process without the
// program's application manifest (so with the legacy code page under which
// Windows before 10 1903 runs every program): `dv_https_probe URL` prints
// "status N" and exits 0 on a 2xx answer, prints the error and exits 1
// otherwise. SSL_CERT_FILE names the trusted roots, as for the program.
#include <cstdio>

#include "util/http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: dv_https_probe URL\n");
    return 2;
  }
  dovrelinth::util::HttpRequest req;
  req.url = argv[1];
  dovrelinth::util::HttpResponse resp;
  if (const auto err = dovrelinth::util::HttpDo(req, resp)) {
    std::printf("error: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("status %ld\n", resp.status);
  return resp.status >= 200 && resp.status < 300 ? 0 : 1;
}
