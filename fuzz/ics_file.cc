// An .ics file as the store reads it: parsed with its time zones into the index,
// then its occurrences expanded over query windows around its first one and over a
// fixed year, written as replies write them, and looked up by identifier as a save
// would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel/json.h"
#include "platform/vdir/store/vdir_store.h"
#include "records/event_record.h"

namespace {

std::filesystem::path calendar;
std::unique_ptr<tolve::VdirStore> store;

void removeTree() {
  std::error_code ec;
  store.reset();
  std::filesystem::remove_all(calendar.parent_path().parent_path().parent_path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local times and floating values in a zone with daylight saving.
  ::setenv("TZ", "Europe/Berlin", 1);
  char pattern[] = "/tmp/tolve-fuzz-XXXXXX";
  const std::filesystem::path root = std::filesystem::path(::mkdtemp(pattern)) / "calendars";
  calendar = root / "acc" / "cal";
  std::filesystem::create_directories(calendar);
  store = std::make_unique<tolve::VdirStore>(root);
  std::atexit(removeTree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A new name for each input: a file rewritten within one tick of the clock, at the
  // same size, would look unchanged to the index.
  static uint64_t inputs = 0;
  const std::filesystem::path before = calendar / ("e" + std::to_string(inputs) + ".ics");
  const std::filesystem::path file = calendar / ("e" + std::to_string(++inputs) + ".ics");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  std::filesystem::remove(before, ec);
  store->revalidate({before, file});
  // The occurrences of 2024, then of fifty years (which may meet the query's bounds).
  // Each is written as the reply writes it, which must be the bytes the JSON library
  // gives for the same occurrence as the store's whole Event; twice, as the first
  // query makes the texts the store keeps and the second writes from those alone.
  const double from = 1704067200, to = 1735689600;
  const std::vector<tolve::Event> events = store->events(from, to, std::nullopt);
  for (int query = 0; query < 2; ++query) {
    size_t at = 0;
    tolve::EventWriter writer;
    store->eachOccurrence(from, to, std::nullopt, 1, [&](int, const tolve::Occurrence& occurrence) {
      if (at == events.size()) std::abort();
      tolve::JsonText written;
      writer.write(written, occurrence);
      if (written.view() != tolve::serialize(tolve::eventJSON(events[at++]))) std::abort();
      return true;
    });
    if (at != events.size()) std::abort();
  }
  store->events(631152000, 2208988800, std::nullopt);
  // Each event as a save finds it: its first occurrence, the weeks after, its moved ones.
  std::vector<std::string> identifiers;
  for (const tolve::Event& event : events)
    if (identifiers.size() < 4) identifiers.push_back(event.identifier);
  for (const std::string& identifier : identifiers) {
    const std::optional<tolve::Event> first = store->eventWithIdentifier(identifier);
    if (!first || !first->start) continue;
    // Every occurrence comes with something to write it from.
    store->eachOccurrence(*first->start - 86400, *first->start + 60 * 86400, std::nullopt, 2,
                          [](int, const tolve::Occurrence& occurrence) {
                            if (!occurrence.shared && (!occurrence.text || occurrence.text->text.empty()))
                              std::abort();
                            return true;
                          });
    store->detachedOccurrences(identifier);
  }
  return 0;
}
