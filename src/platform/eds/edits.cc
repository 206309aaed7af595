#include "platform/eds/edits.h"

#include "calendar/save_rules.h"
#include "platform/eds/component_edits.h"
#include "platform/eds/components.h"
#include "platform/eds/query.h"
#include "platform/eds/series_edits.h"
#include "platform/eds/writes.h"

namespace tolve::eds {

namespace {

std::optional<Error> refuseUnlessWritable(Book& book) {
  if (book.client && !e_client_is_readonly(E_CLIENT(book.client.get()))) return std::nullopt;
  if (!book.client)
    return book.failure ? *book.failure : Error("The calendar \"" + book.calendar.title + "\" cannot be opened.");
  return Error::readOnly("The calendar \"" + book.calendar.title + "\" is read-only.");
}

std::optional<Error> saveNew(Books& books, Event& event) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  Book* book = books.bookOf(event.calendarIdentifier);
  if (!book) return noSuchCalendar(event.calendarIdentifier);
  if (auto refusal = refuseUnlessWritable(*book)) return refusal;
  if (auto refusal = refusalOfNewEvent(event)) return refusal;

  RawPtr vevent(icalcomponent_new(ICAL_VEVENT_COMPONENT), icalcomponent_free);
  const std::string uid = newUid();
  setUid(vevent.get(), uid);
  icalcomponent_add_property(vevent.get(),
                             icalproperty_new_created(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  const WriteZone zone = WriteZone::local();
  if (auto refusal = setSpan(vevent.get(), *event.start, *event.end, event.allDay, zone, zone)) return refusal;
  setText(vevent.get(), ICAL_SUMMARY_PROPERTY, event.title);
  setText(vevent.get(), ICAL_LOCATION_PROPERTY, event.location);
  setText(vevent.get(), ICAL_DESCRIPTION_PROPERTY, event.notes);
  setText(vevent.get(), ICAL_URL_PROPERTY, event.url);
  if (!event.recurrenceRules.empty()) setRules(vevent.get(), event.recurrenceRules);
  resetSequence(vevent.get());
  touch(vevent.get(), false);
  if (auto failure = create(*book, vevent.get(), zonesOf(*book))) return failure;
  books.refetch(*book, uid);
  event.identifier = book->uid + "/" + uid;
  event.externalIdentifier = uid;
  return std::nullopt;
}

}  // namespace

std::optional<Error> saveEvent(Books& books, Event& event, Span span) {
  std::string uid;
  Book* sourceBook = event.identifier.empty() ? nullptr : books.split(event.identifier, uid);
  if (!sourceBook) return saveNew(books, event);
  Book& source = *sourceBook;
  Book* target = &source;
  if (!event.calendarIdentifier.empty() && event.calendarIdentifier != source.uid) {
    target = books.bookOf(event.calendarIdentifier);
    if (!target) return noSuchCalendar(event.calendarIdentifier);
  }
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  if (target != &source)
    if (auto refusal = refuseUnlessWritable(*target)) return refusal;
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  // The series as EDS holds it now, not as this store last saw it.
  Series fresh;
  if (!books.readFresh(source, uid, fresh)) return Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  const std::optional<Event> seen = occurrenceOf(source, uid, source.series[uid], event.occurrenceDate);
  Event after;
  if (auto refusal = savedEvent(*before, seen ? *seen : *before, event, after)) return refusal;
  SeriesSave save{source, *target, uid, fresh, *before, after, zonesOf(source),
                  after.recurrenceRules != before->recurrenceRules, target != &source, uid, {}};
  std::optional<Error> failure;
  if (!fresh.repeats()) {
    failure = savePlain(save);
  } else {
    const std::optional<Event> first = firstOccurrence(source, uid, fresh);
    failure = saveInSeries(save, span, first && first->occurrenceDate == before->occurrenceDate);
  }
  if (failure) return failure;
  for (const auto& [book, one] : save.written) books.refetch(*book, one);
  event.identifier = target->uid + "/" + save.savedUid;
  event.externalIdentifier = save.savedUid;
  event.calendarIdentifier = target->uid;
  return std::nullopt;
}

std::optional<Error> removeEvent(Books& books, const Event& event, Span span) {
  std::string uid;
  Book* book = books.split(event.identifier, uid);
  if (!book) return Error::notFound(kGone);
  Book& source = *book;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  Series fresh;
  if (!books.readFresh(source, uid, fresh)) return Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  const ZoneLookup zones = zonesOf(source);

  std::optional<Error> failure;
  if (fresh.master && !fresh.repeats()) {
    failure = remove(source, uid, nullptr);
  } else if (!fresh.master) {
    if (const Stored* o = overrideAt(fresh, *before->occurrenceDate))
      failure = fresh.overrides.size() == 1 ? remove(source, uid, nullptr) : remove(source, uid, o->raw);
  } else {
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(source, uid, fresh);
    const bool isFirst = first && first->occurrenceDate == occurrence;
    const std::optional<TimeValue> masterStart = timeOf(fresh.master->raw, ICAL_DTSTART_PROPERTY, zones);
    if (!masterStart) return Error::notFound(kGone);
    failure = removeFromSeries(source, uid, fresh, *masterStart, occurrence, span, isFirst, zones);
  }
  books.refetch(source, uid);
  return failure;
}

}  // namespace tolve::eds
