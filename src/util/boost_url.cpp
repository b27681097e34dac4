// Boost.URL's compiled part, built into the program here, once: neither the
// Linux build nor the Windows sysroot links a libboost_url.
#include <boost/url/src.hpp>
