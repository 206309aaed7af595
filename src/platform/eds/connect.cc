#include "platform/eds/connect.h"

#include <libedataserver/libedataserver.h>

#include <tuple>

#include "platform/eds/sources.h"

namespace tolve::eds {

namespace {

// How long a connect waits for a calendar's backend to come online. Never 0: that
// gives up at once on a backend that is still starting.
constexpr guint32 kConnectWaitSeconds = 15;
// How long an operation waits for all calendars to connect.
constexpr auto kConnectWait = std::chrono::seconds(kConnectWaitSeconds + 5);
// A calendar that would not open is tried again at most this often.
constexpr auto kRetryFailedEvery = std::chrono::seconds(60);

// Every GObject reference in `refs` dropped on the loop's thread, where the objects'
// signals run: a view must not be finalised while it delivers one.
template <class... T>
void dropOnLoop(MainLoop& loop, T... refs) {
  loop.post([kept = std::make_tuple(std::move(refs)...)]() mutable {
    std::apply([](auto&... r) { ((r = {}), ...); }, kept);
  });
}

void finish(Opening& opening, std::optional<Error> failure) {
  {
    std::lock_guard<std::mutex> hold(opening.lock);
    opening.failure = std::move(failure);
    opening.done = true;
  }
  opening.changed.notify_all();
}

struct Call {
  Link* link;
  std::shared_ptr<Opening> opening;
};

// The live view of every component, changed by any client; the contents are read apart.
void onView(GObject* object, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GlibError error;
  ECalClientView* view = nullptr;
  if (!e_cal_client_get_view_finish(E_CAL_CLIENT(object), res, &view, error.out()) || !view)
    return finish(*call->opening, std::nullopt);
  e_cal_client_view_set_flags(view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
  g_signal_connect(view, "objects-added", G_CALLBACK(&Link::onObjectsChanged), call->link);
  g_signal_connect(view, "objects-modified", G_CALLBACK(&Link::onObjectsChanged), call->link);
  g_signal_connect(view, "objects-removed", G_CALLBACK(&Link::onObjectsRemoved), call->link);
  e_cal_client_view_start(view, error.out());
  {
    std::lock_guard<std::mutex> hold(call->opening->lock);
    call->opening->view = Ref<ECalClientView>::adopt(view);
  }
  finish(*call->opening, std::nullopt);
}

void onClient(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GlibError error;
  EClient* client = e_cal_client_connect_finish(res, error.out());
  if (!client) return finish(*call->opening, error.failure("The calendar cannot be opened."));
  {
    std::lock_guard<std::mutex> hold(call->opening->lock);
    call->opening->client = Ref<ECalClient>::adopt(E_CAL_CLIENT(client));
  }
  g_signal_connect(client, "backend-died", G_CALLBACK(&Link::onBackendDied), &call->link->revival());
  e_cal_client_get_view(E_CAL_CLIENT(client), "#t", nullptr, &onView, call.release());
}

// Opens a calendar and its live view, on the loop's thread.
void open(Ref<ESource> source, std::shared_ptr<Opening> opening, Link& link) {
  e_cal_client_connect(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, nullptr, &onClient,
                       new Call{&link, std::move(opening)});
}

}  // namespace

std::shared_ptr<Opening> openBook(Ref<ESource> source, MainLoop& loop, Link& link) {
  auto opening = std::make_shared<Opening>();
  loop.post([&link, source = std::move(source), opening] { open(source, opening, link); });
  return opening;
}

bool awaitOpened(Opening& opening, const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> hold(opening.lock);
  while (!opening.done && std::chrono::steady_clock::now() < opening.started + kConnectWait) {
    opening.changed.wait_for(hold, std::chrono::milliseconds(100), [&] { return opening.done; });
    if (opening.done) break;
    hold.unlock();
    const bool stop = giveUp();
    hold.lock();
    if (stop) break;
  }
  return opening.done;
}

void closeBook(Book& book, MainLoop& loop) {
  if (book.view) {
    Ref<ECalClientView> view = book.view;
    loop.post([view] { e_cal_client_view_stop(view.get(), nullptr); });
  }
  dropOnLoop(loop, std::move(book.view), std::move(book.client), std::move(book.source));
}

void startConnecting(BookMap& books, MainLoop& loop, Link& link) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [uid, book] : books) {
    if (book->client || book->opening) continue;
    // A calendar that would not open (an account offline, a broken source) is tried
    // again now and then, not by every operation.
    if (book->failure && now - book->failedAt < kRetryFailedEvery) continue;
    book->opening = std::make_shared<Opening>();
    loop.post([&link, source = book->source, opening = book->opening] { open(source, opening, link); });
  }
}

void awaitConnected(Book& book, Link& link) {
  if (!book.opening) return;
  Opening& opening = *book.opening;
  std::unique_lock<std::mutex> hold(opening.lock);
  opening.changed.wait_until(hold, opening.started + kConnectWait, [&] { return opening.done; });
  if (!opening.done) {
    book.failure = "The calendar did not open in time.";
    return;
  }
  book.client = opening.client;
  book.view = opening.view;
  book.failure = opening.failure;
  if (!book.client) book.failedAt = opening.started;
  hold.unlock();
  book.opening.reset();
  if (book.client) {
    Ref<ESourceRegistry> registry = link.awaitRegistry();
    if (registry) book.emails = addressesOf(registry.get(), book.source.get(), book.client.get());
  }
}

}  // namespace tolve::eds
