// Reading a file without holding the libical lock: there is no proof to give.
#include <string>

#include "platform/vdir/ics/ics_reader.h"

void readWithoutTheLock(const std::string& text) { tolve::vdir::parseSeries(text); }
