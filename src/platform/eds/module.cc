/*
 * Looks up the store's entry point by name and calls it; null passes through.
 */
#include "platform/eds/module.h"

#include "platform/module_loader.h"

namespace tolve {

CalendarStore* loadEdsStore(std::string& error) {
  auto entry = reinterpret_cast<EdsModuleEntry>(moduleEntry(kEdsModuleName, kEdsModuleEntry, error));
  return entry ? entry(&error) : nullptr;
}

}  // namespace tolve
