// Logic that reaches for the vdir store's header instead of the CalendarStore interface.
#include "platform/vdir/store/vdir_store.h"
