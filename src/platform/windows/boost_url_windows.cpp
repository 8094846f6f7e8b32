// Debian ships Boost.URL's compiled library for the host only; the cross build compiles the
// library's own sources into the core instead (the URL parse of the microphone grant needs it).
#ifdef _WIN32
#include <boost/url/src.hpp>
#endif
