// Logic that talks to the sound server itself: libpulse is the audio platform's.
#include <pulse/stream.h>
