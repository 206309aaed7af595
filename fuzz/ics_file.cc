// An .ics file as the store reads it: parsed with its time zones into the index,
// then its occurrences expanded over query windows around its first one and over a
// fixed year, and looked up by identifier as a save would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "platform/vdir/vdir_store.h"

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
  std::vector<std::string> identifiers;
  store->eachEvent(1704067200, 1735689600, std::nullopt, [&](const tolve::Event& event) {
    if (identifiers.size() < 4) identifiers.push_back(event.identifier);
    return event.start.has_value();
  });
  store->events(631152000, 2208988800, std::nullopt);
  // Each event as a save finds it: its first occurrence, the weeks after, its moved ones.
  for (const std::string& identifier : identifiers) {
    const std::optional<tolve::Event> first = store->eventWithIdentifier(identifier);
    if (!first || !first->start) continue;
    store->eachEvent(*first->start - 86400, *first->start + 60 * 86400, std::nullopt,
                     [](const tolve::Event& event) { return event.start.has_value(); });
    store->detachedOccurrences(identifier);
  }
  return 0;
}
