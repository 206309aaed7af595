// Logic that resamples itself: libsoxr is the audio platform's.
#include <soxr.h>
