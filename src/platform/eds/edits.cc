/*
 * Carries out saves and removals against EDS. Both public functions split an event identifier into
 * a book and a UID, read that series afresh, find the occurrence being changed in it, and let a
 * separate rule function choose the kind of change before anything is written. Afterwards the
 * touched UIDs are fetched again, so the components in memory match what EDS now holds. A save
 * also writes the resulting identifiers back into the caller's event.
 */
#include "platform/eds/edits.h"

#include "calendar/save_rules.h"
#include "platform/eds/component_edits.h"
#include "platform/eds/components.h"
#include "platform/eds/query.h"
#include "platform/eds/series_edits.h"
#include "platform/eds/writes.h"

namespace tolve::eds {

namespace {

// A book without a client gives the reason its connect failed, or a general message when none was
// recorded; one with a client is refused only if EDS reports it read-only.
std::optional<Error> refuseUnlessWritable(Book& book) {
  if (book.client && !e_client_is_readonly(E_CLIENT(book.client.get()))) return std::nullopt;
  if (!book.client)
    return book.failure ? *book.failure : Error("The calendar \"" + book.calendar.title + "\" cannot be opened.");
  return Error::readOnly("The calendar \"" + book.calendar.title + "\" is read-only.");
}

// Whether `occurrence` is the first occurrence of the series `uid` of `book`.
std::function<bool()> isFirstIn(Book& book, const std::string& uid, Series& series, const Event& occurrence) {
  // Everything is captured by reference, so the closure must not outlive the call it is passed to.
  // Wrapping the test this way leaves the expansion of the series to whoever needs the answer.
  return [&book, &uid, &series, &occurrence] {
    const std::optional<Event> first = firstOccurrence(book, uid, series);
    return first && first->occurrenceDate == occurrence.occurrenceDate;
  };
}

// The second callback dereferences the book, so it may be asked only about an identifier for which
// the first gave true.
SaveCalendars calendarsOf(Books& books) {
  return {[&books](const std::string& identifier) { return books.bookOf(identifier) != nullptr; },
          [&books](const std::string& identifier) { return refuseUnlessWritable(*books.bookOf(identifier)); }};
}

// The event's identifiers are set only after EDS accepted the component, so a refused or failed
// save leaves them as they were.
std::optional<Error> saveNew(Books& books, Event& event) {
  if (auto refusal = refusalOfNewSave(event, calendarsOf(books))) return refusal;
  Book* book = books.bookOf(event.calendarIdentifier);

  // RawPtr owns the component and frees it on every return, including the early ones.
  RawPtr vevent(icalcomponent_new(ICAL_VEVENT_COMPONENT), icalcomponent_free);
  const std::string uid = newUid();
  setUid(vevent.get(), uid);
  icalcomponent_add_property(vevent.get(),
                             icalproperty_new_created(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  const WriteZone zone = WriteZone::local();
  // A span that cannot be written ends the save here, before anything has reached EDS.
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

// An identifier that is empty, or whose calendar part matches no book, is saved as a new event.
std::optional<Error> saveEvent(Books& books, Event& event, Span span) {
  std::string uid;
  Book* sourceBook = event.identifier.empty() ? nullptr : books.split(event.identifier, uid);
  if (!sourceBook) return saveNew(books, event);
  Book& source = *sourceBook;
  std::string targetIdentifier;
  if (auto refusal = refusalOfChangeSave(event, source.uid, calendarsOf(books), targetIdentifier)) return refusal;
  Book& target = *books.bookOf(targetIdentifier);

  // The series as EDS holds it now, not as this store last saw it.
  Series fresh;
  // Not "gone" when EDS did not answer: the host would drop an event that is there.
  std::optional<Error> unanswered;
  if (!books.readFresh(source, uid, fresh, &unanswered)) return unanswered ? *unanswered : Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  // The occurrence as this store last held it, beside the fresh one: planSave gets both, and the
  // fresh one stands in when memory has none.
  const std::optional<Event> seen = occurrenceOf(source, uid, source.series[uid], event.occurrenceDate);
  const bool moved = &target != &source;
  SavePlan plan;
  if (auto refusal = planSave(*before, seen ? *seen : *before, event, span, fresh.repeats(), moved,
                                  isFirstIn(source, uid, fresh, *before), plan))
    return refusal;
  SeriesSave save{source, target, uid, fresh, *before, plan.after, zonesOf(source), plan.rulesChanged, moved, uid, {}};
  if (auto failure = saveAs(plan.kind, save)) return failure;
  // One save can write several components, possibly in two books, so each recorded pair is read
  // back.
  for (const auto& [book, one] : save.written) books.refetch(*book, one);
  // Built from savedUid, which need not be the UID the event came with: book "cal" and savedUid
  // "b" give "cal/b".
  event.identifier = target.uid + "/" + save.savedUid;
  event.externalIdentifier = save.savedUid;
  event.calendarIdentifier = target.uid;
  return std::nullopt;
}

std::optional<Error> removeEvent(Books& books, const Event& event, Span span) {
  std::string uid;
  Book* book = books.split(event.identifier, uid);
  if (!book) return Error::notFound(kGone);
  Book& source = *book;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  Series fresh;
  // Not "gone" when EDS did not answer: the host would drop an event that is there.
  std::optional<Error> unanswered;
  if (!books.readFresh(source, uid, fresh, &unanswered)) return unanswered ? *unanswered : Error::notFound(kGone);
  std::optional<Event> before = occurrenceOf(source, uid, fresh, event.occurrenceDate);
  if (!before) return Error::notFound(kGone);
  const ZoneLookup zones = zonesOf(source);

  std::optional<Error> failure;
  const RemovalKind kind =
      removalKindOf(fresh.master.has_value(), fresh.repeats(), span, isFirstIn(source, uid, fresh, *before));
  if (kind == RemovalKind::whole) {
    failure = remove(source, uid, nullptr);
  } else if (kind == RemovalKind::loneOverrides) {
    // With two overrides, only the one at this date is removed, by its raw component; when it is
    // the sole one, the call is the same as for a whole removal.
    if (const Stored* o = overrideAt(fresh, *before->occurrenceDate))
      failure = fresh.overrides.size() == 1 ? remove(source, uid, nullptr) : remove(source, uid, o->raw);
  } else {
    const std::optional<TimeValue> masterStart = timeOf(fresh.master->raw, ICAL_DTSTART_PROPERTY, zones);
    if (!masterStart) return Error::notFound(kGone);
    failure = removeFromSeries(kind, source, uid, fresh, *masterStart, *before->occurrenceDate, zones);
  }
  // Runs after a failed removal too, unlike in saveEvent, so memory follows whatever EDS holds
  // now.
  books.refetch(source, uid);
  return failure;
}

}  // namespace tolve::eds
