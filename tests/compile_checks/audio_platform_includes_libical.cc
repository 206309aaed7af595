// The audio platform using libical, which the helper links in whole for the vdir store.
#include <libical/ical.h>
