// A zone that reaches up into the iCalendar reading built on the zones.
#include "platform/vdir/ics/ics_series.h"
