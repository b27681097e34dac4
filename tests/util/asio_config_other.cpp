// Asio's configuration read before any standard header; compared with a unit
// that reads it after them (asio_config_test.cpp).
#include <boost/asio/detail/config.hpp>

namespace dovrelinth::util {

bool AsioUsesPosixThreadsWhenReadFirst() {
#if defined(BOOST_ASIO_HAS_PTHREADS)
  return true;
#else
  return false;
#endif
}

}  // namespace dovrelinth::util
