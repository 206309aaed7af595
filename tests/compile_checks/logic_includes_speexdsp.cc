// Logic that cancels echo itself: speexdsp is the audio platform's.
#include <speex/speex_echo.h>
