#include "platform/vdir/store/store_edits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "calendar/save_rules.h"
#include "platform/vdir/ics/ics_edit.h"
#include "platform/vdir/store/query.h"
#include "platform/vdir/store/series_edits.h"

namespace tolve::vdir {

namespace {

const char* const kChangedMeanwhile =
    "Another program kept changing the event's file while it was being saved; nothing was changed.";

// Runs `attempt` again, a few times at most, while an outside edit lands as it
// commits: each attempt reads the file as it is then, so the change goes on top of
// the edit.
template <class Attempt>
std::optional<Error> retryingConflicts(Attempt attempt) {
  constexpr int kRounds = 5;
  for (int round = 1;; ++round) {
    std::optional<Error> result = attempt();
    if (!result || !result->is(ErrorKind::conflict) || round == kRounds) return result;
  }
}

// The waits of the rounds in which an outside write in place (truncate, then write, a
// few milliseconds apart) is given time to settle: some 0.3 s in all, well beyond
// what one save of an editor or a sync tool takes.
constexpr std::array<std::chrono::milliseconds, 5> kSettleWaits{std::chrono::milliseconds(5),
                                                                 std::chrono::milliseconds(15),
                                                                 std::chrono::milliseconds(30),
                                                                 std::chrono::milliseconds(80),
                                                                 std::chrono::milliseconds(170)};

// Whether no one has written the file at `path` for a while (or it is gone): one that
// does not read as a whole event is then as its writer left it, not half written.
bool quiet(const std::filesystem::path& path) {
  constexpr std::chrono::seconds kQuiet(1);
  const std::optional<FileStamp> stamp = stampOf(path);
  if (!stamp) return true;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->modifiedNs)));
  return std::chrono::system_clock::now() - modified >= kQuiet;
}

// Whether a file's text ends as a whole iCalendar file does: a writer that truncated it
// and has not written all yet leaves less.
bool looksWhole(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  constexpr std::string_view kEnd = "END:VCALENDAR";
  if (end < kEnd.size()) return false;
  for (size_t i = 0; i < kEnd.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[end - kEnd.size() + i])) != kEnd[i]) return false;
  return true;
}

// A file name for `wanted` (a UID, or the name of a file that moves) in `dir`:
// "<wanted>.ics" when that is a safe, free name, else a fresh UUID's.
std::string fileNameFor(const std::string& wanted, const std::filesystem::path& dir) {
  bool safe = !wanted.empty() && wanted.size() <= 200 && wanted[0] != '.';
  for (char c : wanted)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@')) safe = false;
  std::string name = safe ? wanted + ".ics" : newUid() + ".ics";
  std::error_code ec;
  // A dangling link holds its name too.
  while (std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec))) name = newUid() + ".ics";
  return name;
}

// Whether `occurrence` is the first occurrence of the event in `file`.
std::function<bool()> isFirstIn(Index& index, IndexedCalendar& calendar, IndexedFile& file, const Event& occurrence,
                                const ical::Held& held) {
  return [&index, &calendar, &file, &occurrence, &held] {
    const std::optional<Event> first = firstOccurrence(index, calendar, file, held);
    return first && first->occurrenceDate == occurrence.occurrenceDate;
  };
}

}  // namespace

StoreEdits::StoreEdits(Index& index, IndexScan& scan) : index_(index), scan_(scan) {}

SaveCalendars StoreEdits::calendars() {
  return {[this](const std::string& identifier) { return index_.calendar(identifier) != nullptr; },
          [this](const std::string& identifier) { return refuseUnlessWritable(*index_.calendar(identifier)); }};
}

std::optional<Error> StoreEdits::save(Event& event, Span span, const ical::Held& held) {
  return retryingConflicts([&] { return saveOnce(event, span, held); });
}

std::optional<Error> StoreEdits::remove(const Event& event, Span span, const ical::Held& held) {
  return retryingConflicts([&] { return removeOnce(event, span, held); });
}

std::optional<Error> StoreEdits::loadSettled(const std::filesystem::path& path, const IndexedFile& indexed,
                                             std::optional<CurrentFile>& current, const ical::Held& held) {
  const std::optional<FileStamp> first = stampOf(path);
  auto settled = [&]() -> std::optional<Error> {
    if (current) return std::nullopt;
    return Error::notFound(kEventGone);
  };
  for (size_t round = 0;; ++round) {
    current = loadCurrentFile(path, indexed, held);
    if ((current && looksWhole(current->text)) || quiet(path)) return settled();
    if (round == kSettleWaits.size()) {
      // Unchanged all along (a clock that puts it in the future): no one is writing it.
      if (stampOf(path) == first) return settled();
      current.reset();
      return kBeingChanged;
    }
    std::this_thread::sleep_for(kSettleWaits[round]);
  }
}

std::optional<Error> StoreEdits::settleFor(const std::string& identifier, const ical::Held& held) {
  const Error notThere = Error::notFound(kEventGone);
  if (index_.event(identifier)) return notThere;
  // The calendar is the longest one whose identifier, and a "/", starts it.
  IndexedCalendar* calendar = nullptr;
  for (auto& [id, c] : index_.calendars)
    if (identifier.size() > id.size() + 1 && identifier.starts_with(id) && identifier[id.size()] == '/' &&
        (!calendar || id.size() > calendar->calendar.identifier.size()))
      calendar = c.get();
  if (!calendar) return notThere;
  // The files that held nothing readable when last read (the identifier is only
  // looked up, never made into a path).
  std::vector<std::string> names;
  for (const auto& [name, file] : calendar->files)
    if (!file->series) names.push_back(name);
  auto busy = [&] {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return !quiet(calendar->dir / name); });
  };
  auto stamps = [&] {
    std::vector<std::optional<FileStamp>> out;
    for (const std::string& name : names) out.push_back(stampOf(calendar->dir / name));
    return out;
  };
  const auto first = stamps();
  for (size_t round = 0;; ++round) {
    if (!busy()) return notThere;  // as their writers left them
    for (const std::string& name : names) scan_.refreshFile(*calendar, name, held);
    index_.rebuildIdentifiers();
    if (index_.event(identifier)) return std::nullopt;
    if (round == kSettleWaits.size()) {
      // Unchanged all along (a clock that puts them in the future): no one is writing them.
      if (stamps() != first) return kBeingChanged;
      return notThere;
    }
    std::this_thread::sleep_for(kSettleWaits[round]);
  }
}

std::optional<Error> StoreEdits::refuseUnlessWritable(IndexedCalendar& calendar) {
  scan_.refreshCalendarMetadata(calendar);
  if (calendar.calendar.allowsContentModifications) return std::nullopt;
  return Error::readOnly("The calendar \"" + calendar.calendar.title + "\" is read-only.");
}

std::optional<Error> StoreEdits::commit(const std::vector<FileChange>& changes) {
  // The journal of a two-file save goes beside its first file: that folder exists
  // and is the user's, where the root may not be (khal's calendars live anywhere).
  std::optional<Error> failure = commitChanges(changes.front().path.parent_path(), changes);
  if (failure && failure->is(ErrorKind::conflict)) failure->message = kChangedMeanwhile;
  return failure;
}

void StoreEdits::afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files,
                            const ical::Held& held) {
  for (const auto& [calendar, name] : files) scan_.refreshFile(*calendar, name, held);
  index_.rebuildIdentifiers();
}

std::optional<Error> StoreEdits::saveNew(Event& event, const ical::Held& held) {
  if (auto refusal = refusalOfNewSave(event, calendars())) return refusal;
  IndexedCalendar* calendar = index_.calendar(event.calendarIdentifier);

  const std::string uid = newUid();
  std::string text;
  if (auto refusal = newEventFile(event, uid, text, held)) return refusal;
  const std::string name = fileNameFor(uid, calendar->dir);
  if (auto failure = commit({{calendar->dir / name, text, std::nullopt}})) return failure;
  afterWrite({{calendar, name}}, held);
  event.identifier = calendar->calendar.identifier + "/" + uid;
  event.externalIdentifier = uid;
  return std::nullopt;
}

std::optional<Error> StoreEdits::saveOnce(Event& event, Span span, const ical::Held& held) {
  const std::optional<IndexedEvent> found = event.identifier.empty() ? std::nullopt : index_.event(event.identifier);
  if (!found) return saveNew(event, held);
  IndexedCalendar& source = *found->calendar;
  const std::string name = found->file->name;

  std::string targetIdentifier;
  if (auto refusal = refusalOfChangeSave(event, source.calendar.identifier, calendars(), targetIdentifier))
    return refusal;
  IndexedCalendar* target = index_.calendar(targetIdentifier);

  const std::filesystem::path path = source.dir / name;
  std::optional<CurrentFile> current;
  if (auto failure = loadSettled(path, *found->file, current, held)) return failure;
  const std::optional<Event> before = occurrenceOf(index_, source, current->file, event.occurrenceDate, held);
  if (!before) return Error::notFound(kEventGone);
  const std::optional<Event> seen = occurrenceOf(index_, source, *found->file, event.occurrenceDate, held);
  // An event without a UID gets one when it is saved; the reply then carries the
  // identifier that goes with it.
  if (current->uid().empty()) assignUid(*current);

  const bool moved = target != &source;
  SavePlan plan;
  if (auto refusal = planSave(*before, seen ? *seen : *before, event, span, current->series().repeats(), moved,
                              isFirstIn(index_, source, current->file, *before, held), plan))
    return refusal;
  Rewrite rewrite;
  if (auto refusal = rewriteAs(plan.kind, *current, *before, plan.after, plan.rulesChanged, rewrite)) return refusal;
  if (moved && !rewrite.newText) {
    // The whole event goes to the other calendar, under its file's name if it can.
    rewrite.newText = std::move(rewrite.text);
    rewrite.text.reset();
    rewrite.newName = name.substr(0, name.size() - 4);
  }

  std::vector<FileChange> changes{{path, rewrite.text, current->text}};
  std::vector<std::pair<IndexedCalendar*, std::string>> written;
  if (rewrite.newText) {
    const std::string newName = fileNameFor(rewrite.newName, target->dir);
    changes.push_back({target->dir / newName, rewrite.newText, std::nullopt});
    written.emplace_back(target, newName);
  }
  written.emplace_back(&source, name);
  if (auto failure = commit(changes)) return failure;
  afterWrite(written, held);
  event.identifier = target->calendar.identifier + "/" + rewrite.uid;
  event.externalIdentifier = rewrite.uid;
  event.calendarIdentifier = target->calendar.identifier;
  return std::nullopt;
}

std::optional<Error> StoreEdits::removeOnce(const Event& event, Span span, const ical::Held& held) {
  const std::optional<IndexedEvent> found = index_.event(event.identifier);
  if (!found) return Error::notFound(kEventGone);
  IndexedCalendar& source = *found->calendar;
  const std::string name = found->file->name;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;

  const std::filesystem::path path = source.dir / name;
  std::optional<CurrentFile> current;
  if (auto failure = loadSettled(path, *found->file, current, held)) return failure;
  const std::optional<Event> before = occurrenceOf(index_, source, current->file, event.occurrenceDate, held);
  if (!before) return Error::notFound(kEventGone);
  const IcsSeries& series = current->series();

  // The file as the removal leaves it; none: it goes.
  std::optional<std::string> text;
  switch (removalKindOf(series.master.has_value(), series.repeats(), span,
                        isFirstIn(index_, source, current->file, *before, held))) {
    case RemovalKind::whole: break;
    case RemovalKind::loneOverrides:
      if (removeOverrides(*current, *before->occurrenceDate)) text = serialize(current->root.get(), held);
      break;
    case RemovalKind::laterOccurrences:
      if (auto refusal = endSeriesBefore(*current, *before->occurrenceDate)) return refusal;
      text = serialize(current->root.get(), held);
      break;
    case RemovalKind::thisOccurrence:
      excludeOccurrence(*current, *before->occurrenceDate);
      text = serialize(current->root.get(), held);
      break;
  }
  if (auto failure = commit({{path, text, current->text}})) return failure;
  afterWrite({{&source, name}}, held);
  return std::nullopt;
}

}  // namespace tolve::vdir
