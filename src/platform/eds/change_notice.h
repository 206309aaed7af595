#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <vector>

namespace tolve::eds {

// The store's change notice: changes seen on the loop's thread, in a burst, give one
// notice to every subscriber once they have been quiet for kQuietMs.
class ChangeNotice {
 public:
  // How long a burst of change signals must be quiet before its one notice.
  static constexpr unsigned kQuietMs = 100;

  ChangeNotice() = default;
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  // Any thread. Subscribers are called on the loop's thread, with no lock held.
  void subscribe(std::function<void()> onChange);
  // A change of the store's data seen. The loop's thread only.
  void note();
  // Drops the pending notice. The loop's thread only, before this goes.
  void cancel();

 private:
  static gboolean onQuiet(gpointer self);

  GSource* quiet_ = nullptr;  // the loop's thread only: the pending notice's timer

  std::mutex subscribersLock_;                      // taken alone
  std::vector<std::function<void()>> subscribers_;  // guarded by subscribersLock_
};

}  // namespace tolve::eds
