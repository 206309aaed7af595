#include "platform/icalendar/uid.h"

#include <uuid/uuid.h>

namespace tolve::icalendar {

std::string newUid(UidCase letters) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  if (letters == UidCase::upper) uuid_unparse_upper(id, text);
  else uuid_unparse_lower(id, text);
  return text;
}

}  // namespace tolve::icalendar
