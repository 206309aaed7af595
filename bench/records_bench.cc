/*
 * Times turning one calendar event into JSON text, first as a whole and then as its two steps,
 * building the JSON object and writing it out. The three benchmarks use the same fixed event, made
 * before the timed loop, so their times per item can be compared.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channel/json.h"
#include "records/event_record.h"

namespace tolve {
namespace {

Participant participant(const char* name, const char* url, int status, bool me) {
  Participant p;
  p.name = name;
  p.url = url;
  p.status = status;
  p.isCurrentUser = me;
  return p;
}

// One occurrence of a weekly meeting, as the vdir store hands it over.
Event meeting() {
  Event event;
  // The calendar identifier, a slash and the external identifier joined, so the three strings must
  // change together.
  event.identifier = "work/team/040000008200E00074C5B7101A82E00800000000B0A6";
  event.externalIdentifier = "040000008200E00074C5B7101A82E00800000000B0A6";
  event.calendarIdentifier = "work/team";
  event.title = "Weekly planning: Q3 roadmap";
  event.location = "Room 4.12 / Video call";
  event.notes = "Agenda:\n1. Numbers\n2. Hiring\n3. Anything else\n\nJoin: https://meet.example.org/abc-defg-hij";
  event.url = "https://meet.example.org/abc-defg-hij";
  event.start = 1700038800.0;
  event.end = 1700042400.0;
  event.occurrenceDate = 1700038800.0;
  event.status = tolve::EventStatus::confirmed;
  event.recurrenceRules.push_back(RecurrenceRule{});
  event.attendees = std::vector<Participant>{
      participant("Ann Lee", "mailto:Ann.Lee@Example.org", 2, false),
      participant("Bob Stone", "mailto:bob@example.org", 1, false),
      participant("Me", "mailto:me@example.org", 4, true),
  };
  event.organizer = participant("Ann Lee", "mailto:Ann.Lee@Example.org", 2, false);
  return event;
}

void BM_EventObject(benchmark::State& state) {
  Event event = meeting();
  // Summed over the iterations because SetBytesProcessed takes the total of the run, not the size
  // of one text: 1,000 iterations of 900 bytes report 900,000.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serialize(eventJSON(event));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EventObject);

// The two halves of the above, to see where the time goes.
void BM_EventJSONOnly(benchmark::State& state) {
  Event event = meeting();
  for (auto _ : state) {
    // The object is also destroyed within each pass, so the time covers freeing it as well as
    // building it.
    Json object = eventJSON(event);
    benchmark::DoNotOptimize(object);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventJSONOnly);

void BM_SerializeOnly(benchmark::State& state) {
  // Built outside the loop, so only the writing is timed.
  Json object = eventJSON(meeting());
  for (auto _ : state) {
    std::string text = serialize(object);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeOnly);

}  // namespace
}  // namespace tolve

BENCHMARK_MAIN();
