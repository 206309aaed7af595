#pragma once

#include <cstddef>
#include <string>

#include "calendar/store.h"
#include "channel/json.h"
#include "channel/loop.h"
#include "channel/output.h"

namespace tolve {

// A host reads a reply as one line and parses it whole, which takes several times the
// text, and a JavaScript host's strings stop at 512 MiB. 256 MiB is half of that, some
// 400,000 events (600 bytes each is usual): a year of a store of 150,000 events. The
// helper holds no more than 4 MiB of any reply (calEvents), so the bound is the
// host's, not the helper's memory.
inline constexpr size_t kMaxEventsReplyBytes = size_t{256} << 20;

// The "cal." commands over one calendar store, answering on `out`. Both must outlive
// the object, and so must every access request it has made (their completions
// answer through it). Not guarded: the store locks inside, and the rest is constant.
class CalendarCommands : public CalendarHandler {
 public:
  // A "cal.events" reply longer than `maxEventsReplyBytes` is refused with a readable
  // error (tests lower the bound).
  CalendarCommands(CalendarStore& store, Output& out, size_t maxEventsReplyBytes = kMaxEventsReplyBytes);

  // The calendar access word for the store's status, read afresh.
  std::string accessStatus() override;

  // Subscribes to the store's change notices for the rest of the store's life: each
  // notice writes one {"event": "calendar-changed"}, on the thread that posts it.
  // Called once, at start-up, before the request loop runs.
  void announceChanges();

  // Answers every "cal." command; a name outside the table gets "unknown command ".
  void handleCalendar(const Json& id, const std::string& cmd, const Json& request) override;

 private:
  void calStatus(const Json& id, const Json& request);
  // Answers later, from the store's completion thread.
  void calAccess(const Json& id, const Json& request);
  void calCalendars(const Json& id, const Json& request);
  void calEvents(const Json& id, const Json& request);
  void calSave(const Json& id, const Json& request);
  void calDelete(const Json& id, const Json& request);

  CalendarStore& store;
  Output& out;
  const size_t maxEventsReplyBytes;
};

}  // namespace tolve
