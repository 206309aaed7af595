#pragma once

// Calendars connecting and closing: a book's client and its live view are made on the
// loop's thread, whose signals they deliver, and dropped there.

#include <functional>
#include <memory>

#include "platform/eds/book.h"
#include "platform/eds/link.h"
#include "platform/eds/main_loop.h"

namespace tolve::eds {

// Starts connecting every book without a client (one that would not open, at most
// every minute) and its live view, whose signals go to `link`; returns at once. The
// books being connected have an Opening.
// REQUIRES: the store's lock held.
void startConnecting(BookMap& books, MainLoop& loop, Link& link);

// Waits for a book being connected until its own connect's time is up, once; a
// connected book gets the user's addresses. Touches only `book`: books may be
// awaited side by side, each on a thread of its own.
// REQUIRES: not the loop's thread; the store's lock held by the thread that waits for these.
void awaitConnected(Book& book, Link& link);

// Starts opening the calendar of `source` and its live view, as connectBooks does one
// book; the result is in the Opening once it is done. Any thread.
std::shared_ptr<Opening> openBook(Ref<ESource> source, MainLoop& loop, Link& link);
// Waits until `opening` is done, its connect's time is up, or `giveUp` (asked every
// 100 ms) says so; whether it is done. REQUIRES: not the loop's thread.
bool awaitOpened(Opening& opening, const std::function<bool()>& giveUp);

// Stops the book's view and drops its view, client and source on the loop's thread.
void closeBook(Book& book, MainLoop& loop);

}  // namespace tolve::eds
