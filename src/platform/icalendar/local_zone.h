#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tolve::icalendar {

// The local zone's IANA name, as both stores find it: the name in TZ (a leading ":"
// allowed; an empty one is UTC; a path names the zone after its "zoneinfo/"), else
// /etc/timezone, else the target of the /etc/localtime link. A name counts only when
// `known` knows it (each store asks the zones it reads times in). None when TZ names
// no known zone, or nothing does.
std::optional<std::string> localZoneName(const std::function<bool(const std::string& name)>& known);

}  // namespace tolve::icalendar
