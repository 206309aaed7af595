// The capture service that cancels echo itself: the canceller is a folder of its own,
// which the module hands to the logic beside the service.
#include "platform/echo/webrtc_echo_canceller.h"
