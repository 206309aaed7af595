/*
 * Turns the components EDS gives into the Stored records of a Series, and resolves the time zones
 * they name. storedOf() reads one component's span, fields and RECURRENCE-ID; place() files it as
 * master or override and ranks the overrides anew; slim() then drops the libical trees. Zones go
 * through the cache in Book under its own lock, so several threads may resolve them at once, while
 * a Series is changed here without a lock.
 */
#include "platform/eds/book.h"

#include <algorithm>

namespace tolve::eds {

namespace {

constexpr Instant kDaySeconds = 86'400;

ICalTimezone* builtinBehindPrefix(const std::string& tzid) {
  if (tzid == "UTC" || tzid == "Z") return i_cal_timezone_get_utc_timezone();
  if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(tzid.c_str())) return zone;
  // "/mozilla.org/20070129_1/Europe/Berlin", "/freeassociation.sourceforge.net/Tzfile/...":
  // the IANA name is what follows one of the slashes.
  for (size_t slash = tzid.find('/'); slash != std::string::npos; slash = tzid.find('/', slash + 1)) {
    // For the first name above, the tries are "mozilla.org/20070129_1/Europe/Berlin",
    // "20070129_1/Europe/Berlin", then "Europe/Berlin"; the last part alone, "Berlin", is not
    // looked up.
    const std::string rest = tzid.substr(slash + 1);
    if (rest.empty() || rest.find('/') == std::string::npos) continue;
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(rest.c_str())) return zone;
  }
  return nullptr;
}

}  // namespace

bool Series::repeats() const {
  return master && master->repeating;
}

ICalTimezone* zoneOf(Book& book, const std::string& tzid) {
  // Held across the client's blocking call too: a second thread asking for the same TZID waits,
  // then finds it in the map.
  std::lock_guard<std::mutex> hold(book.zonesLock);
  auto known = book.zones.find(tzid);
  if (known != book.zones.end()) return known->second;
  ICalTimezone* zone = builtinBehindPrefix(tzid);
  if (!zone && book.client) {
    // Owned by the client's zone cache, which lives as long as the client.
    GlibError error;
    if (!e_cal_client_get_timezone_sync(book.client.get(), tzid.c_str(), &zone, nullptr, error.out())) zone = nullptr;
  }
  // Null is kept as well, so an unknown TZID is not asked for again at every component.
  book.zones.emplace(tzid, zone);
  return zone;
}

ZoneLookup zonesOf(Book& book) {
  // The lookup holds a reference to `book` and must not outlive it.
  return [&book](const std::string& tzid) { return zoneOf(book, tzid); };
}

ICalTimezone* resolveZone(const gchar* tzid, gpointer book, GCancellable*, GError**) {
  if (!tzid || !*tzid) return nullptr;
  return zoneOf(*static_cast<Book*>(book), tzid);
}

std::optional<Stored> storedOf(Book& book, Ref<ICalComponent> component) {
  icalcomponent* raw = native(component.get());
  if (!raw || icalcomponent_isa(raw) != ICAL_VEVENT_COMPONENT) return std::nullopt;
  const ZoneLookup zones = zonesOf(book);
  const std::optional<TimeValue> start = timeOf(raw, ICAL_DTSTART_PROPERTY, zones);
  if (!start) return std::nullopt;
  Stored out;
  out.component = std::move(component);
  out.raw = raw;
  out.fields = fieldsOf(raw, book.emails);
  out.isDate = start->isDate();
  out.start = start->instant();
  if (const std::optional<TimeValue> end = timeOf(raw, ICAL_DTEND_PROPERTY, zones)) {
    // An end before the start counts as the start; a date event with DTSTART and DTEND both on 1
    // May then gets one day.
    out.end = std::max(end->instant(), out.start);
    if (out.isDate && out.end <= out.start) out.end = out.start + kDaySeconds;
  } else if (icalproperty* p = icalcomponent_get_first_property(raw, ICAL_DURATION_PROPERTY)) {
    out.end = out.start + std::max<Instant>(icaldurationtype_as_int(icalproperty_get_duration(p)), 0);
  } else if (out.isDate) {
    // The next local midnight, which is not always a day of seconds later.
    TimeValue next = *start;
    next.value = icaltime_add(start->value, icaldurationtype_from_int(static_cast<int>(kDaySeconds)));
    next.value.is_date = 1;
    out.end = next.instant();
  } else {
    out.end = out.start;
  }
  if (icalproperty* p = icalcomponent_get_first_property(raw, ICAL_RECURRENCEID_PROPERTY)) {
    out.recurrenceId = timeOf(p, zones);
    if (out.recurrenceId) {
      out.recurrenceKey = out.recurrenceId->tzid + ":" + icaltime_as_ical_string(out.recurrenceId->value);
      // Provisional: place() replaces it with the slot, which depends on whether the master is a
      // date.
      out.rid = out.recurrenceId->instant();
    }
  }
  if (icalproperty* p = icalcomponent_get_first_property(raw, ICAL_SEQUENCE_PROPERTY))
    out.sequence = icalproperty_get_sequence(p);
  out.repeating = icalcomponent_get_first_property(raw, ICAL_RRULE_PROPERTY) ||
                  icalcomponent_get_first_property(raw, ICAL_RDATE_PROPERTY);
  return out;
}

void slim(Series& series) {
  auto drop = [](Stored& stored) {
    stored.component = {};
    stored.raw = nullptr;
  };
  if (series.master) {
    // load() slims after each component, so a master may come here again without its tree: the
    // text taken the first time must then stay.
    if (series.master->repeating && series.master->raw) series.master->recurrence = recurrenceOf(series.master->raw);
    drop(*series.master);
  }
  for (Stored& o : series.overrides) drop(o);
  for (Stored& o : series.outranked) drop(o);
}

void place(Series& series, Stored stored) {
  if (!stored.recurrenceId) {
    series.master = std::move(stored);
  } else {
    // In the order given: the later of two with one SEQUENCE shows.
    std::vector<Stored> all = std::move(series.overrides);
    for (Stored& o : series.outranked) all.push_back(std::move(o));
    std::stable_sort(all.begin(), all.end(), [](const Stored& a, const Stored& b) { return a.given < b.given; });
    stored.given = all.empty() ? 0 : all.back().given + 1;
    auto same = std::find_if(all.begin(), all.end(),
                             [&](const Stored& o) { return o.recurrenceKey == stored.recurrenceKey; });
    if (same != all.end()) {
      // A replacement keeps its predecessor's turn, so being rewritten does not make it win a tie
      // of SEQUENCE.
      stored.given = same->given;
      *same = std::move(stored);
    } else {
      all.push_back(std::move(stored));
    }
    series.overrides = std::move(all);
    series.outranked.clear();
  }
  // The master may come after its overrides: their slots are worked out anew each time.
  const bool dateSeries = series.master && series.master->isDate;
  std::vector<Stored> all = std::move(series.overrides);
  series.overrides.clear();
  for (Stored& o : all) {
    o.rid = slotOf(*o.recurrenceId, dateSeries);
    // Overrides with different keys can name one slot. With SEQUENCE 1, 0, 1 in the order given,
    // the second loses to the first, then the third ties with the first and takes its place: the
    // third shows, the other two are outranked.
    auto rival = std::find_if(series.overrides.begin(), series.overrides.end(),
                              [&](const Stored& shown) { return shown.rid == o.rid; });
    if (rival == series.overrides.end()) {
      series.overrides.push_back(std::move(o));
    } else if (o.sequence >= rival->sequence) {
      series.outranked.push_back(std::move(*rival));
      *rival = std::move(o);
    } else {
      series.outranked.push_back(std::move(o));
    }
  }
}

// At most one can match, as place() leaves a single override for each slot; the pointer holds only
// until the series' overrides change.
const Stored* overrideAt(const Series& series, Instant occurrence) {
  for (const Stored& o : series.overrides)
    if (o.rid == occurrence) return &o;
  return nullptr;
}

}  // namespace tolve::eds
