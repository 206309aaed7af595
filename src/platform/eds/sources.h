#pragma once

// The registry's calendar sources as the store's calendars: which there are, and what
// each says of itself (title, colour, kind, account, the user's addresses).

#include <string>
#include <vector>

#include "platform/eds/book.h"
#include "platform/eds/main_loop.h"

typedef struct _ESourceRegistry ESourceRegistry;

namespace tolve::eds {

// Makes `books` the enabled calendar sources of `registry`: a book for each new one,
// every book's calendar fields read afresh, the books of sources gone closed (connect.h).
void refreshBooks(BookMap& books, ESourceRegistry* registry, MainLoop& loop);

// The user's own addresses for a calendar, lower case: the backend's calendar address
// (CalDAV, Exchange, Google), the source's WebDAV address, and every mail identity's.
std::vector<std::string> addressesOf(ESourceRegistry* registry, ESource* source, ECalClient* client);

}  // namespace tolve::eds
