#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "calendar/store.h"

namespace tolve {

// The user's calendars as a vdir tree (khal/vdirsyncer layout) under `root`.
class VdirStore : public CalendarStore {
 public:
  explicit VdirStore(std::filesystem::path root);

  // $XDG_DATA_HOME/calendars, or $HOME/.local/share/calendars when XDG_DATA_HOME
  // is unset or not absolute.
  static std::filesystem::path defaultRoot();

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool granted, std::optional<std::string> error)> done) override;
  void reset() override;
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& identifier) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::vector<Event> events(Instant start, Instant end,
                            const std::optional<std::vector<std::string>>& calendars) override;
  std::optional<Event> eventWithIdentifier(const std::string& identifier) override;
  std::optional<std::string> saveEvent(Event& event, Span span) override;
  std::optional<std::string> removeEvent(const Event& event, Span span) override;
  void subscribe(std::function<void()> onChange) override;

 private:
  const std::filesystem::path root_;
  std::mutex subscribersLock_;
  std::vector<std::function<void()>> subscribers_;  // guarded by subscribersLock_
};

}  // namespace tolve
