// A calendar whose backend died, opened and read again while the store goes on
// answering from the components it holds.

#include <libedataserver/libedataserver.h>

#include "platform/eds/book.h"
#include "platform/eds/eds_store.h"

namespace tolve {

using eds::Book;
using eds::Opening;
using eds::Ref;

namespace {

// How long one reopening waits for its connect: the connect's own limit, and a margin.
constexpr auto kReopenWait = std::chrono::seconds(20);

// Waits for `opening` until it is done, its time is up or the store stops.
bool awaitOpened(Opening& opening, eds::Revival& revival) {
  std::unique_lock<std::mutex> hold(opening.lock);
  while (!opening.done && std::chrono::steady_clock::now() < opening.started + kReopenWait) {
    opening.changed.wait_for(hold, std::chrono::milliseconds(100), [&] { return opening.done; });
    hold.unlock();
    const bool stopping = revival.stopping();
    hold.lock();
    if (stopping) break;
  }
  return opening.done;
}

}  // namespace

void EdsStore::onBackendDied(EClient* client, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  self->revival_.died(e_source_get_uid(e_client_get_source(client)));
}

void EdsStore::revive(const std::string& uid) {
  Book fresh;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Book* book = bookOf(uid);
    if (!book) return;  // gone from the registry meanwhile
    fresh.uid = uid;
    fresh.source = book->source;
    fresh.calendar = book->calendar;
  }
  auto opening = std::make_shared<Opening>();
  loop_.post([this, source = fresh.source, opening] { open(source, opening); });
  const bool opened = awaitOpened(*opening, revival_);
  {
    std::lock_guard<std::mutex> hold(opening->lock);
    fresh.client = opening->client;
    fresh.view = opening->view;
    fresh.failure = opened ? opening->failure : Error("The calendar did not open in time.");
  }
  // Read without the store lock: queries answer from the old components meanwhile.
  if (fresh.client) loadBook(fresh);

  auto retire = [this](Ref<ECalClient> client, Ref<ECalClientView> view) {
    loop_.post([client = std::move(client), view = std::move(view)]() mutable {
      if (view) e_cal_client_view_stop(view.get(), nullptr);
      view = {};
      client = {};
    });
  };
  {
    std::lock_guard<std::mutex> hold(lock_);
    Book* book = bookOf(uid);
    if (!book || book->source.get() != fresh.source.get()) return retire(std::move(fresh.client), std::move(fresh.view));
    retire(std::move(book->client), std::move(book->view));
    book->client = {};
    book->view = {};
    if (!fresh.loaded) {
      // Not back: the old components stay, and a later operation connects and reads
      // the calendar afresh, as any calendar that would not open.
      retire(std::move(fresh.client), std::move(fresh.view));
      book->failure = fresh.failure ? fresh.failure : Error("The calendar cannot be opened.");
      book->failedAt = std::chrono::steady_clock::now();
      book->loaded = false;
      return;
    }
    // The zones belong to the client that resolved them.
    book->client = fresh.client;
    book->view = fresh.view;
    book->series = std::move(fresh.series);
    book->zones = std::move(fresh.zones);
    book->loaded = true;
    book->failure.reset();
  }
  loop_.post([this] { noteChange(); });
}

}  // namespace tolve
