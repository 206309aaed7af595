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
  if (recurrenceId.zone.kind != Zone::Kind::utc) return toInstant(midnightOf(recurrenceId.wall), Zone::floating());
  // The writer's midnight, read here: the nearest local midnight (of two as near, the
  // earlier), so that a reader up to half a day east or west of the writer still finds
  // the writer's date. Counted in instants: a day of a change of clocks is not 24 hours.
  const Instant at = recurrenceId.instant();
  const WallTime day = midnightOf(toWall(at, Zone::floating()));
  const Instant before = toInstant(day, Zone::floating()), after = toInstant(day + kDay, Zone::floating());
  return after - at < at - before ? after : before;
}

}  // namespace tolve::vdir
