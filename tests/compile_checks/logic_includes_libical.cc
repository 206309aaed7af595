// Logic that parses iCalendar itself: libical is the vdir store's.
#include <libical/ical.h>
