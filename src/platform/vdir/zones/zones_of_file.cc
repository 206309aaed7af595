/*
 * Gathers a calendar's VTIMEZONE parts once, on construction, then resolves TZIDs against them as
 * they are asked for. The parts are kept as pointers into the calendar, which must therefore
 * outlive the calls to find.
 */
#include "platform/vdir/zones/zones_of_file.h"

namespace tolve::vdir {

FileZones::FileZones(icalcomponent* calendar, const ical::Held& held) : held_(held) {
  if (!calendar) return;
  // External iterators: the component's own one may be in use by the caller.
  for (icalcompiter it = icalcomponent_begin_component(calendar, ICAL_VTIMEZONE_COMPONENT);
       icalcompiter_deref(&it); icalcompiter_next(&it)) {
    icalcomponent* vtz = icalcompiter_deref(&it);
    icalproperty* id = icalcomponent_get_first_property(vtz, ICAL_TZID_PROPERTY);
    const char* name = id ? icalproperty_get_tzid(id) : nullptr;
    if (name && *name) definitions_.emplace_back(name, vtz);
  }
}

std::optional<Zone> FileZones::find(const std::string& tzid) {
  for (const auto& [name, zone] : resolved_)
    if (name == tzid) return zone;
  std::vector<icalcomponent*> definitions;
  // A TZID may be defined more than once; zoneOfTzid gets every match, in file order, or an empty
  // list.
  for (const auto& [name, vtimezone] : definitions_)
    if (name == tzid) definitions.push_back(vtimezone);
  std::optional<Zone> zone = zoneOfTzid(tzid, definitions, held_);
  // None is remembered too, so an unknown TZID is looked up once.
  resolved_.emplace_back(tzid, zone);
  return zone;
}

}  // namespace tolve::vdir
