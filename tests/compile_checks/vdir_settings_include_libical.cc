// The settings reading libical: only the zones, the iCalendar files and the store use it.
#include <libical/ical.h>
