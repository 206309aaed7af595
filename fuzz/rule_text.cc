// The host's "rrule" text, read into a recurrence rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<tolve::RecurrenceRule> made = tolve::rule(text);
  // Rejected text is a normal outcome. Only a rule that was made is checked, and a value out of
  // range, such as weekday 0 or 8, aborts so that the fuzzer reports the input.
  if (!made) return 0;
  if (made->frequency < tolve::Frequency::daily || made->frequency > tolve::Frequency::yearly) std::abort();
  if (made->daysOfTheWeek)
    for (int day : *made->daysOfTheWeek)
      if (day < 1 || day > 7) std::abort();
  return 0;
}
