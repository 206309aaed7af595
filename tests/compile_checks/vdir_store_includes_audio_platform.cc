// The calendar store reaching into the audio platform.
#include "platform/soxr/soxr_converter.h"
