// Boost.JSON's compiled part, built into this library instead of linking a
// separate Boost library; every other file includes <boost/json.hpp> only.
#include <boost/json/src.hpp>
