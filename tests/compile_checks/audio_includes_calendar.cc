// The audio side reaching into the calendar side: the two only meet in main.
#include "calendar/store.h"
