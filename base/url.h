// URL parsing with Boost.URL. Boost.URL is compiled once, in base/url.cc;
// any package that links vennic_base includes this header and uses
// boost::urls directly (parse_uri, url_view, ...).
#pragma once

#include <boost/url.hpp>
