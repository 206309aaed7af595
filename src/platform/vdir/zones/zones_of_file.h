#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vdir/ical/ical.h"
#include "platform/vdir/zones/zone_cache.h"
#include "platform/vdir/zones/zones.h"

namespace tolve::vdir {

// The zones one file's TZIDs name (zoneOfTzid, with the file's own VTIMEZONEs), each
// worked out once per file. Borrows `calendar`, and lives within the scope of the
// libical lock whose proof it keeps.
class FileZones {
 public:
  FileZones(icalcomponent* calendar, const ical::Held& held);
  FileZones(const FileZones&) = delete;
  FileZones& operator=(const FileZones&) = delete;

  // Adds a definition resolved elsewhere (taken out of the file's text before it was
  // parsed); the first one of a TZID counts.
  void define(const ZoneDefinition& definition) { resolved_.push_back(definition); }

  // None: floating, read in the local zone.
  std::optional<Zone> find(const std::string& tzid);

  const ical::Held& held() const { return held_; }

 private:
  const ical::Held& held_;
  std::vector<std::pair<std::string, icalcomponent*>> definitions_;
  std::vector<ZoneDefinition> resolved_;
};

}  // namespace tolve::vdir
