/*
 * Gathers bursts of changes into one call to each subscriber: every note() replaces the pending
 * timer, and when one runs out, onQuiet() calls the subscribers on the loop.
 */
#include "platform/eds/change_notice.h"

namespace tolve::eds {

void ChangeNotice::subscribe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> hold(subscribersLock_);
  subscribers_.push_back(std::move(onChange));
}

void ChangeNotice::note() {
  if (quiet_) {
    g_source_destroy(quiet_);
    g_source_unref(quiet_);
  }
  quiet_ = g_timeout_source_new(kQuietMs);
  g_source_set_callback(quiet_, &ChangeNotice::onQuiet, this, nullptr);
  g_source_attach(quiet_, g_main_context_get_thread_default());
}

gboolean ChangeNotice::onQuiet(gpointer data) {
  auto* self = static_cast<ChangeNotice*>(data);
  g_source_unref(self->quiet_);
  self->quiet_ = nullptr;
  // Copied so that the lock is free during the calls: a subscriber may itself call subscribe(),
  // and the newcomer waits for the next notice.
  std::vector<std::function<void()>> subscribers;
  {
    std::lock_guard<std::mutex> hold(self->subscribersLock_);
    subscribers = self->subscribers_;
  }
  for (const auto& notify : subscribers) notify();
  return G_SOURCE_REMOVE;
}

void ChangeNotice::cancel() {
  if (quiet_) g_source_destroy(quiet_), g_source_unref(quiet_), quiet_ = nullptr;
}

}  // namespace tolve::eds
