// A proof of the libical lock made without taking it: only an ical::Lock is one.
#include <string>

#include "platform/vdir/ics/ics_reader.h"

void readWithAForgedProof(const std::string& text) {
  const tolve::ical::Held held;
  tolve::vdir::parseSeries(text, held);
}
