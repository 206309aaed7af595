// The request loop reaching for the calendar commands instead of the CalendarHandler
// that main hands it.
#include "calendar/commands.h"
