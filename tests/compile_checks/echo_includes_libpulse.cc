// The echo canceller that talks to the sound server itself: libpulse is the capture service's.
#include <pulse/stream.h>
