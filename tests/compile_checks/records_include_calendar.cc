// A record builder that reaches up for the calendar store: the value types it needs
// are records' own.
#include "calendar/store.h"
