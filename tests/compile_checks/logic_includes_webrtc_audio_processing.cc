// Logic that cancels echo itself: webrtc-audio-processing is the audio platform's.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
