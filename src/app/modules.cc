#include "app/modules.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "error.h"
#include "platform/audio/module.h"
#include "platform/eds_module/module.h"

namespace tolve {

void* moduleEntry(const char* name, const char* entry, Error& error) {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) {
    error = Error::posix(failed.value(), "cannot find the helper's directory");
    return nullptr;
  }
  const std::filesystem::path module = self.parent_path() / name;
  // RTLD_LOCAL: the module's libraries stay out of the global scope, so nothing it
  // brings (glib, a shared libical) can stand in for what the helper links itself.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? Error(why) : Error("cannot load " + module.string());
    return nullptr;
  }
  void* found = ::dlsym(handle, entry);
  if (!found) error = module.string() + " has no " + entry;
  return found;
}

AudioPlatform loadAudioModule() {
  AudioPlatform pieces;
  auto entry = reinterpret_cast<AudioModuleEntry>(moduleEntry(kAudioModuleName, kAudioModuleEntry, pieces.error));
  // Never closed: the pieces live until the process ends.
  if (entry) entry(&pieces.service, &pieces.converters, &pieces.cancellers);
  return pieces;
}

CalendarStore* loadEdsStore(Error& error) {
  auto entry = reinterpret_cast<EdsModuleEntry>(moduleEntry(kEdsModuleName, kEdsModuleEntry, error));
  return entry ? entry(&error) : nullptr;
}

}  // namespace tolve
