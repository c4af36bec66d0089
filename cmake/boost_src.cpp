// Boost.JSON and Boost.URL compiled once for the whole build.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
