#include "subscription/geo.h"
#include "subscription/profile.h"

std::string Profile::clean() const {
    return Geo::cleanName(name);
}
