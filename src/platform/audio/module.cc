#include "platform/audio/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace tolve {

AudioPlatform loadAudioModule() {
  AudioPlatform pieces;
  std::error_code failed;
  // Only the module installed with this executable is ever loaded: no search
  // path, no environment.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) {
    pieces.error = "cannot find the helper's directory: " + failed.message();
    return pieces;
  }
  const std::filesystem::path module = self.parent_path() / kAudioModuleName;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    pieces.error = why ? why : "cannot load " + module.string();
    return pieces;
  }
  // Never closed: the pieces live until the process ends.
  auto entry = reinterpret_cast<AudioModuleEntry>(::dlsym(handle, kAudioModuleEntry));
  if (!entry) {
    pieces.error = module.string() + " has no " + kAudioModuleEntry;
    return pieces;
  }
  entry(&pieces.service, &pieces.converters);
  return pieces;
}

}  // namespace tolve
