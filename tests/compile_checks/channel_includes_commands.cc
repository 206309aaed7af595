// The request loop reaching for a family's commands instead of the Commands interface
// that main hands it.
#include "calendar/commands.h"
