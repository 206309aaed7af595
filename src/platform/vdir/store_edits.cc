#include "platform/vdir/store_edits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "calendar/save_rules.h"
#include "platform/vdir/ics_edit.h"
#include "platform/vdir/query.h"
#include "platform/vdir/series_edits.h"

namespace tolve::vdir {

namespace {

const char* const kChangedMeanwhile =
    "Another program kept changing the event's file while it was being saved; nothing was changed.";

// Runs `attempt` again, a few times at most, while an outside edit lands as it
// commits: each attempt reads the file as it is then, so the change goes on top of
// the edit.
template <class Attempt>
std::optional<std::string> retryingConflicts(Attempt attempt) {
  // Bounds the loop: with a program that writes without pause, the fifth conflict's message goes
  // to the caller instead of another try.
  constexpr int kRounds = 5;
  for (int round = 1;; ++round) {
    bool conflict = false;
    std::optional<std::string> result = attempt(conflict);
    // An ordinary refusal leaves `conflict` false and returns at once; only conflicts are worth
    // repeating. `conflict` starts false in each round, so an earlier round cannot force another.
    if (!conflict || round == kRounds) return result;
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
  // The length limit leaves room for the extension within usual file name limits, and refusing a
  // leading dot keeps the file from being hidden. A name such as "a/b" fails the character test
  // below, so it cannot point into another folder.
  bool safe = !wanted.empty() && wanted.size() <= 200 && wanted[0] != '.';
  for (char c : wanted)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@')) safe = false;
  std::string name = safe ? wanted + ".ics" : newUid() + ".ics";
  // A failed lookup counts as a free name, which ends the loop rather than spinning on an
  // unreadable folder.
  std::error_code ec;
  // A dangling link holds its name too.
  while (std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec))) name = newUid() + ".ics";
  return name;
}

}  // namespace

StoreEdits::StoreEdits(Index& index, IndexScan& scan) : index_(index), scan_(scan) {}

std::optional<std::string> StoreEdits::save(Event& event, Span span, const ical::Held& held) {
  return retryingConflicts([&](bool& conflict) { return saveOnce(event, span, conflict, held); });
}

std::optional<std::string> StoreEdits::remove(const Event& event, Span span, const ical::Held& held) {
  return retryingConflicts([&](bool& conflict) { return removeOnce(event, span, conflict, held); });
}

std::optional<CurrentFile> StoreEdits::loadSettled(const std::filesystem::path& path, const IndexedFile& indexed,
                                                   bool& unsettled, const ical::Held& held) {
  const std::optional<FileStamp> first = stampOf(path);
  for (size_t round = 0;; ++round) {
    std::optional<CurrentFile> current = loadCurrentFile(path, indexed, held);
    if ((current && looksWhole(current->text)) || quiet(path)) return current;
    if (round == kSettleWaits.size()) {
      // Unchanged all along (a clock that puts it in the future): no one is writing it.
      if (stampOf(path) == first) return current;
      unsettled = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(kSettleWaits[round]);
  }
}

bool StoreEdits::settleFor(const std::string& identifier, std::optional<std::string>& refusal,
                           const ical::Held& held) {
  if (index_.event(identifier)) return false;
  // The calendar is the longest one whose identifier, and a "/", starts it.
  IndexedCalendar* calendar = nullptr;
  for (auto& [id, c] : index_.calendars)
    if (identifier.size() > id.size() + 1 && identifier.starts_with(id) && identifier[id.size()] == '/' &&
        (!calendar || id.size() > calendar->calendar.identifier.size()))
      calendar = c.get();
  if (!calendar) return false;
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
    if (!busy()) return false;  // as their writers left them: the event is not there
    for (const std::string& name : names) scan_.refreshFile(*calendar, name, held);
    index_.rebuildIdentifiers();
    if (index_.event(identifier)) return true;
    if (round == kSettleWaits.size()) {
      // Unchanged all along (a clock that puts them in the future): no one is writing them.
      if (stamps() != first) refusal = kBeingChanged;
      return false;
    }
    std::this_thread::sleep_for(kSettleWaits[round]);
  }
}

// Returns nothing when writing is allowed. The metadata is refreshed before the flag is read, so
// the answer does not rest on what an earlier scan found.
std::optional<std::string> StoreEdits::refuseUnlessWritable(IndexedCalendar& calendar) {
  scan_.refreshCalendarMetadata(calendar);
  if (calendar.calendar.allowsContentModifications) return std::nullopt;
  return "The calendar \"" + calendar.calendar.title + "\" is read-only.";
}

// `changes` must not be empty, since its first entry picks the journal's folder. `conflict` is
// written only on failure.
std::optional<std::string> StoreEdits::commit(const std::vector<FileChange>& changes, bool& conflict) {
  // The journal of a two-file save goes beside its first file: that folder exists
  // and is the user's, where the root may not be (khal's calendars live anywhere).
  std::optional<CommitFailure> failure = commitChanges(changes.front().path.parent_path(), changes);
  if (!failure) return std::nullopt;
  conflict = failure->conflict;
  return failure->conflict ? kChangedMeanwhile : failure->message;
}

// Call only after a successful commit. The identifiers are rebuilt once, after all the files are
// re-read, so that a move is seen with both of its files up to date.
void StoreEdits::afterWrite(const std::vector<std::pair<IndexedCalendar*, std::string>>& files,
                            const ical::Held& held) {
  for (const auto& [calendar, name] : files) scan_.refreshFile(*calendar, name, held);
  index_.rebuildIdentifiers();
}

std::optional<std::string> StoreEdits::saveNew(Event& event, bool& conflict, const ical::Held& held) {
  if (event.calendarIdentifier.empty()) return "No calendar has been set.";
  IndexedCalendar* calendar = index_.calendar(event.calendarIdentifier);
  if (!calendar) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  if (auto refusal = refuseUnlessWritable(*calendar)) return refusal;
  if (!event.start) return "No start date has been set.";
  if (!event.end) return "No end date has been set.";
  if (auto outOfRange = refusalOfInstants(*event.start, *event.end)) return outOfRange;
  if (*event.end < *event.start) return "The start date must be before the end date.";
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  const std::string uid = newUid();
  std::string text;
  if (auto refusal = newEventFile(event, uid, text, held)) return refusal;
  const std::string name = fileNameFor(uid, calendar->dir);
  if (auto failure = commit({{calendar->dir / name, text, std::nullopt}}, conflict)) return failure;
  afterWrite({{calendar, name}}, held);
  event.identifier = calendar->calendar.identifier + "/" + uid;
  event.externalIdentifier = uid;
  return std::nullopt;
}

std::optional<std::string> StoreEdits::saveOnce(Event& event, Span span, bool& conflict, const ical::Held& held) {
  const std::optional<IndexedEvent> found = event.identifier.empty() ? std::nullopt : index_.event(event.identifier);
  if (!found) return saveNew(event, conflict, held);
  IndexedCalendar& source = *found->calendar;
  const std::string name = found->file->name;

  IndexedCalendar* target = &source;
  if (!event.calendarIdentifier.empty() && event.calendarIdentifier != source.calendar.identifier) {
    target = index_.calendar(event.calendarIdentifier);
    if (!target) return "The calendar \"" + event.calendarIdentifier + "\" does not exist.";
  }
  if (auto refusal = refuseUnlessWritable(source)) return refusal;
  if (target != &source)
    if (auto refusal = refuseUnlessWritable(*target)) return refusal;
  if (auto invalid = refusalOfRules(event.recurrenceRules)) return invalid;

  const std::filesystem::path path = source.dir / name;
  bool unsettled = false;
  std::optional<CurrentFile> current = loadSettled(path, *found->file, unsettled, held);
  if (!current) return unsettled ? kBeingChanged : kEventGone;
  const std::optional<Event> before = occurrenceOf(index_, source, current->file, event.occurrenceDate, held);
  if (!before) return kEventGone;
  const std::optional<Event> seen = occurrenceOf(index_, source, *found->file, event.occurrenceDate, held);
  // An event without a UID gets one when it is saved; the reply then carries the
  // identifier that goes with it.
  if (current->uid().empty()) assignUid(*current);

  Event after;
  if (auto refusal = savedEvent(*before, seen ? *seen : *before, event, after)) return refusal;
  const bool rulesChanged = after.recurrenceRules != before->recurrenceRules;
  const bool moved = target != &source;

  Rewrite rewrite;
  std::optional<std::string> refusal;
  if (!current->series().repeats()) {
    refusal = editEvent(*current, *before, after, rulesChanged, rewrite);
  } else if (span == Span::thisEvent && !rulesChanged) {
    refusal = moved ? moveOccurrence(*current, *before, after, rewrite)
                    : detachOccurrence(*current, *before, after, rewrite);
  } else {
    const std::optional<Event> first = firstOccurrence(index_, source, current->file, held);
    const bool isFirst = first && first->occurrenceDate == before->occurrenceDate;
    refusal = isFirst ? editSeries(*current, *before, after, rulesChanged, rewrite)
                      : splitSeries(*current, *before, after, rulesChanged, rewrite);
  }
  if (refusal) return refusal;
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
  if (auto failure = commit(changes, conflict)) return failure;
  afterWrite(written, held);
  event.identifier = target->calendar.identifier + "/" + rewrite.uid;
  event.externalIdentifier = rewrite.uid;
  event.calendarIdentifier = target->calendar.identifier;
  return std::nullopt;
}

std::optional<std::string> StoreEdits::removeOnce(const Event& event, Span span, bool& conflict,
                                                  const ical::Held& held) {
  const std::optional<IndexedEvent> found = index_.event(event.identifier);
  if (!found) return kEventGone;
  IndexedCalendar& source = *found->calendar;
  const std::string name = found->file->name;
  if (auto refusal = refuseUnlessWritable(source)) return refusal;

  const std::filesystem::path path = source.dir / name;
  bool unsettled = false;
  std::optional<CurrentFile> current = loadSettled(path, *found->file, unsettled, held);
  if (!current) return unsettled ? kBeingChanged : kEventGone;
  const std::optional<Event> before = occurrenceOf(index_, source, current->file, event.occurrenceDate, held);
  if (!before) return kEventGone;
  const IcsSeries& series = current->series();

  // The file as the removal leaves it; none: it goes.
  std::optional<std::string> text;
  if (!series.master) {
    if (removeOverrides(*current, *before->occurrenceDate)) text = serialize(current->root.get(), held);
  } else if (series.repeats()) {
    const Instant occurrence = *before->occurrenceDate;
    const std::optional<Event> first = firstOccurrence(index_, source, current->file, held);
    const bool isFirst = first && first->occurrenceDate == occurrence;
    if (span == Span::futureEvents && !isFirst) {
      if (auto refusal = endSeriesBefore(*current, occurrence)) return refusal;
      text = serialize(current->root.get(), held);
    } else if (span == Span::thisEvent) {
      excludeOccurrence(*current, occurrence);
      text = serialize(current->root.get(), held);
    }
  }
  if (auto failure = commit({{path, text, current->text}}, conflict)) return failure;
  afterWrite({{&source, name}}, held);
  return std::nullopt;
}

}  // namespace tolve::vdir
