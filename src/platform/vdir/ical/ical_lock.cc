/*
 * One function-local static mutex, built on first use, backs every Lock.
 */
#include "platform/vdir/ical/ical_lock.h"

namespace tolve::ical {

namespace {

std::mutex& libicalMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Lock::Lock() : hold_(libicalMutex()) {}

}  // namespace tolve::ical
