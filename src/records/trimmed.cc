/*
 * Cuts leading, then trailing ASCII white space from its own copy; an all-blank text comes out
 * empty.
 */
#include "records/trimmed.h"

namespace tolve {

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space) == std::string::npos ? s.size() : s.find_first_not_of(space));
  const size_t last = s.find_last_not_of(space);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

}  // namespace tolve
