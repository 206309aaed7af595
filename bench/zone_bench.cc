// Time zone definitions (VTIMEZONE) of calendar files:
//   - reading one (VtimezoneZone::parse): as Outlook writes it, as the store writes it
//     for Berlin (tzdata's whole history), a hostile one that is refused, and the most
//     costly one that is read;
//   - one wall-clock time to an instant, near now and far away, beside libical's
//     reading of the same definition, which the store used before (it lists the
//     zone's changes anew for every time after 2582);
//   - a query from 1970 to 4000 over a weekly series in a zone only its definition
//     names, beside the same series under a tzdata name.
// Run: build/zone_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <string>

#include <libical/ical.h>

#include "platform/vdir/store/vdir_store.h"
#include "platform/vdir/zones/zone_vtimezone.h"
#include "platform/vdir/zones/zones.h"

namespace {

namespace fs = std::filesystem;
using tolve::vdir::VtimezoneZone;

const char* const kOutlook =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

const char* const kEverySecond =
    "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\nBEGIN:STANDARD\r\nDTSTART:00010101T000000\r\n"
    "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// The most a definition may make a conversion do: changes listed up to the bound,
// and rules that go on up to their bound of changes a year, one a month.
std::string mostCostly() {
  std::string text = "BEGIN:VTIMEZONE\r\nTZID:Most\r\nBEGIN:STANDARD\r\nDTSTART:19000101T000000\r\n"
                     "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n";
  // The DTSTARTs count too: one of STANDARD, one of each rule.
  for (size_t i = 0; i + 1 + VtimezoneZone::kMaxPerYear < VtimezoneZone::kMaxListed; ++i) text += "RDATE:" + std::to_string(1000 + i) + "0101T000000\r\n";
  text += "END:STANDARD\r\n";
  for (size_t month = 1; month <= VtimezoneZone::kMaxPerYear; ++month) {
    text += "BEGIN:DAYLIGHT\r\nDTSTART:19000101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
            "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=" + std::to_string(month) + "\r\nEND:DAYLIGHT\r\n";
  }
  return text + "END:VTIMEZONE\r\n";
}

// 0: Outlook's; 1: the store's own for Berlin; 2: a change every second from year 1;
// 3: the most costly that is read.
ComponentPtr definition(int64_t which) {
  switch (which) {
    case 0: return ComponentPtr(icalparser_parse_string(kOutlook));
    case 1: {
      icaltimezone* berlin = icaltimezone_get_builtin_timezone("Europe/Berlin");
      return ComponentPtr(icalcomponent_new_clone(icaltimezone_get_component(berlin)));
    }
    case 2: return ComponentPtr(icalparser_parse_string(kEverySecond));
    default: return ComponentPtr(icalparser_parse_string(mostCostly().c_str()));
  }
}

tolve::vdir::WallTime wallOf(int year) { return tolve::vdir::dayNumber(std::chrono::year(year) / 7 / 1) * tolve::vdir::kDay + 36000; }

void BM_Parse(benchmark::State& state) {
  tolve::ical::Lock held;
  ComponentPtr c = definition(state.range(0));
  bool usable = false;
  for (auto _ : state) {
    std::optional<VtimezoneZone> zone = VtimezoneZone::parse(c.get(), held);
    usable = zone.has_value();
    benchmark::DoNotOptimize(zone);
  }
  state.SetLabel(usable ? "read" : "refused");
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// Arguments: the definition (as above), the year of the wall-clock time.
void BM_InstantOf(benchmark::State& state) {
  tolve::ical::Lock held;
  ComponentPtr c = definition(state.range(0));
  const VtimezoneZone zone = *VtimezoneZone::parse(c.get(), held);
  const tolve::vdir::WallTime wall = wallOf(static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(zone.instantOf(wall));
}
BENCHMARK(BM_InstantOf)->Args({0, 2025})->Args({0, 3999})->Args({1, 2025})->Args({1, 3999})->Args({3, 2025})->Args({3, 3999});

void BM_LibicalInstantOf(benchmark::State& state) {
  tolve::ical::Lock held;
  ComponentPtr c = definition(state.range(0));
  icaltimezone* tz = icaltimezone_new();
  icaltimezone_set_component(tz, icalcomponent_new_clone(c.get()));
  const icaltimetype wall = tolve::vdir::icalOf(wallOf(static_cast<int>(state.range(1))), false);
  for (auto _ : state) benchmark::DoNotOptimize(icaltime_as_timet_with_zone(wall, tz));
  icaltimezone_free(tz, 1);
}
BENCHMARK(BM_LibicalInstantOf)->Args({0, 2025})->Args({0, 2600})->Args({1, 2025})->Args({1, 2600})
    ->Unit(benchmark::kMicrosecond);

// A store with one weekly series from 1970, in Berlin: under the tzdata name (0), or
// under a name of its own with the store's definition for Berlin (1).
class WeeklyStore {
 public:
  explicit WeeklyStore(bool ownName) {
    char pattern[] = "/tmp/zone_bench_XXXXXX";
    base_ = ::mkdtemp(pattern);
    std::string zone;
    {
      tolve::ical::Lock held;
      ComponentPtr berlin = definition(1);
      icalproperty* id = icalcomponent_get_first_property(berlin.get(), ICAL_TZID_PROPERTY);
      const std::string tzid = ownName ? "Office" : "Europe/Berlin";
      icalproperty_set_tzid(id, tzid.c_str());
      zone = icalcomponent_as_ical_string(berlin.get());
    }
    const std::string tzid = ownName ? "Office" : "Europe/Berlin";
    fs::create_directories(base_ / "calendars/c");
    std::ofstream(base_ / "calendars/c/weekly.ics", std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" << zone
        << "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" << tzid
        << ":19700105T100000\r\nDTEND;TZID=" << tzid
        << ":19700105T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    store_ = std::make_unique<tolve::VdirStore>(base_ / "calendars");
  }
  ~WeeklyStore() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  tolve::VdirStore& store() { return *store_; }

 private:
  fs::path base_;
  std::unique_ptr<tolve::VdirStore> store_;
};

void BM_QueryFrom1970To4000(benchmark::State& state) {
  WeeklyStore weekly(state.range(0) != 0);
  const tolve::Instant from = 0;
  const tolve::Instant to = static_cast<tolve::Instant>(tolve::vdir::dayNumber(std::chrono::year(4000) / 1 / 1) * tolve::vdir::kDay);
  size_t occurrences = 0;
  for (auto _ : state) occurrences = weekly.store().events(from, to, std::nullopt).size();
  state.counters["occurrences"] = static_cast<double>(occurrences);
  state.SetLabel(state.range(0) ? "own definition" : "tzdata name");
}
BENCHMARK(BM_QueryFrom1970To4000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
