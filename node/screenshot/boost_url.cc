// Boost.URL's compiled part: Debian ships it as sources only.
#include <boost/url/src.hpp>
