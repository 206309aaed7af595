#pragma once

// Access to the user's vdir calendars: the access word, and the store that an access
// request creates when there is none.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/access_requests.h"
#include "calendar/store.h"
#include "platform/vdir/settings/user_settings.h"

namespace tolve::vdir {

// The access word of the root (`root`: absolute), or with khal's calendars of those:
// "full" when one of them is a readable folder, "unknown" when none exists at all,
// else "denied". Cheap (a few system calls): "ping" asks on every request.
AccessStatus accessStatus(const std::filesystem::path& root, const UserSettings& settings);

// Creates a store where the root is missing: the root, an account "local" titled
// "Local", its calendar "local/calendar" titled "Calendar", and `default` naming it.
// `created` tells whether the root was missing; the result is the system's error when
// something could not be made (nothing when the root exists). Two calls at once must
// not both find the root missing: the caller keeps them apart.
std::optional<Error> createMissingStore(const std::filesystem::path& root, bool& created);

}  // namespace tolve::vdir
