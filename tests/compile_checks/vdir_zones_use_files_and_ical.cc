// The zones build on the folders below them: so the refusal beside this file comes
// from the layering, not from a broken view of src/.
#include "platform/vdir/files/file_read.h"
#include "platform/vdir/ical/ical.h"
#include "platform/vdir/zones/zones.h"
