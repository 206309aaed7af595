// Logic that reaches for the libpulse capture service instead of the CaptureService interface.
#include "platform/pulse/pulse_capture_service.h"
