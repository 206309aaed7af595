// The logic builds against its own layer's headers: so the refusals beside this file
// come from the layering, not from a broken view of src/.
#include "calendar/store.h"
#include "channel/json.h"
#include "records/link.h"
