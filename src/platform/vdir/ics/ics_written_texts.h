#pragma once

#include <string_view>

#include "platform/vdir/ical/ical.h"

namespace tolve::vdir {

// Whether two iCalendar names (of properties, parameters, components) are the same:
// they are compared without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b);

// libical's parser trims the blanks around every property value (and drops a value of
// blanks only, leaving an X-LIC-ERROR in its place). Titles, locations and notes are
// shown and kept as written, so this puts back, in each VEVENT of `calendar`, the first
// SUMMARY, LOCATION and DESCRIPTION exactly as `text` (the file `calendar` was parsed
// from) writes them. A value whose trimmed form does not match what libical read is
// left as libical read it.
void keepWrittenBlanks(icalcomponent* calendar, std::string_view text, const ical::Held& held);

}  // namespace tolve::vdir
