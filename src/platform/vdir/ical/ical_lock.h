#pragma once

#include <mutex>

namespace tolve::ical {

// libical keeps process-wide state (its built-in zone table, its error state, the
// ring buffer of its strings), and so does the store's zone cache (zone_cache.h):
// one process-wide lock guards both, and every call into either holds it.
//
// A function that needs the lock takes a `const Held&`. Only a Lock is one, so a
// call made without holding the lock does not compile. An object that keeps the
// proof (FileZones) lives within one Lock's scope.
//
// Lock order: a VdirStore's own lock first, then this one, then only innermost locks
// that take nothing further (CurrentSettings', the read-ahead queue's, the tree
// watcher's list of trees). The zone cache has no lock of its own.
class Held {
 public:
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  friend class Lock;
  Held() = default;
};

// Holds the libical lock from construction to destruction, and proves it meanwhile.
class Lock : public Held {
 public:
  Lock();

 private:
  std::unique_lock<std::mutex> hold_;
};

}  // namespace tolve::ical
