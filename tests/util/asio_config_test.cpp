// Every unit of a program must see Asio configured the same way: Asio picks
// its thread primitives (mutex, event, thread-local slot, thread) when its
// configuration is first read, and the classes that hold them (io_context,
// strands, the socket services) are laid out by that choice. Two units that
// disagree share those objects with different layouts and corrupt the heap.
// With GCC's POSIX thread model the choice followed whether <pthread.h> had
// been seen first, which the standard headers below bring in.
#include <thread>
#include <mutex>

#include "util/asio.h"

#include <gtest/gtest.h>

namespace dovrelinth::util {

// From asio_config_other.cpp, which reads Asio's configuration first.
bool AsioUsesPosixThreadsWhenReadFirst();

namespace {

bool AsioUsesPosixThreadsHere() {
#if defined(BOOST_ASIO_HAS_PTHREADS)
  return true;
#else
  return false;
#endif
}

TEST(AsioConfig, SameThreadPrimitivesWhateverTheIncludeOrder) {
  EXPECT_EQ(AsioUsesPosixThreadsHere(), AsioUsesPosixThreadsWhenReadFirst());
}

}  // namespace
}  // namespace dovrelinth::util
