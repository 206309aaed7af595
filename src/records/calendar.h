#pragma once

#include <optional>
#include <string>

#include "records/color.h"

namespace tolve {

// Calendar kinds, numbered like the platform's: 3 and 4 count as subscribed.
enum class CalendarType : int {
  local = 0,
  calDAV = 1,
  exchange = 2,
  subscription = 3,
  birthday = 4,
};

// One calendar as a store lists it.
struct Calendar {
  std::string identifier;
  std::string title;
  std::optional<Color> color;  // absent or unreadable: none
  std::string sourceTitle;     // title of the account that holds the calendar
  bool allowsContentModifications = false;
  bool isSubscribed = false;
  CalendarType type = CalendarType::local;
};

}  // namespace tolve
