#include "platform/vdir/ics_series.h"

namespace tolve::vdir {

StoredRule::StoredRule(const icalrecurrencetype& rule, const ical::Held&) : count_(rule.count) {
  icalrecurrencetype plain = rule;
  plain.rscale = nullptr;
  text_ = ical::take(icalrecurrencetype_as_string_r(&plain));
}

icalrecurrencetype StoredRule::rule(const ical::Held&) const {
  icalrecurrencetype rule = icalrecurrencetype_from_string(text_.c_str());
  rule.rscale = nullptr;
  return rule;
}

Instant replacedSlot(const IcsTime& recurrenceId, bool dateSeries) {
  if (!dateSeries || recurrenceId.isDate) return recurrenceId.instant();
  WallTime day = midnightOf(recurrenceId.wall);
  if (recurrenceId.zone.kind == Zone::Kind::utc) {
    // The writer's midnight, read here: the nearest local midnight, so that a reader
    // up to half a day east or west of the writer still finds the writer's date.
    const WallTime wall = toWall(recurrenceId.instant(), Zone::floating());
    day = midnightOf(wall);
    if (wall - day >= kDay / 2) day += kDay;
  }
  return toInstant(day, Zone::floating());
}

}  // namespace tolve::vdir
