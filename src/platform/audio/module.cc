#include "platform/audio/module.h"

#include "platform/module_loader.h"

namespace tolve {

AudioPlatform loadAudioModule() {
  AudioPlatform pieces;
  auto entry = reinterpret_cast<AudioModuleEntry>(moduleEntry(kAudioModuleName, kAudioModuleEntry, pieces.error));
  // Never closed: the pieces live until the process ends.
  if (entry) entry(&pieces.service, &pieces.converters, &pieces.cancellers);
  return pieces;
}

}  // namespace tolve
