// The compiled part of Boost.URL, which Debian ships as headers only. It
// must be built exactly once per program, so it lives here.
#include <boost/url/src.hpp>
