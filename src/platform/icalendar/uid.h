#pragma once

#include <string>

namespace tolve::icalendar {

// A fresh UID for an event: a random UUID's text. The vdir store writes it in upper
// case, the EDS store in lower case, each as it always has.
enum class UidCase { lower, upper };
std::string newUid(UidCase letters);

}  // namespace tolve::icalendar
