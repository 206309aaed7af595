// Reading a file with the libical lock held: the refusals beside this file come from
// the missing proof, not from anything else.
#include <string>

#include "platform/vdir/ics/ics_reader.h"

void readWithTheLock(const std::string& text) {
  const tolve::ical::Lock lock;
  tolve::vdir::parseSeries(text, lock);
}
