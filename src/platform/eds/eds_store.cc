#include "platform/eds/eds_store.h"

#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "platform/eds/book.h"
#include "platform/eds/components.h"
#include "platform/eds/glib_ptr.h"
#include "records/case_map.h"
#include "records/color.h"

namespace tolve {

// The EDS layer's own names, taken one by one.
using eds::Book;
using eds::BookHit;
using eds::MainLoop;
using eds::Opening;
using eds::Ref;
using eds::Series;
using eds::Slots;
using eds::Stored;
using eds::instantOf;
using eds::localZone;
using eds::native;
using eds::place;
using eds::resolveZone;
using eds::storedOf;
using eds::taken;
using eds::uidOf;

namespace {

// How long a connect waits for a calendar's backend to come online. Never 0: that
// gives up at once on a backend that is still starting.
constexpr guint32 kConnectWaitSeconds = 15;
// How long an operation waits for the registry, and for all calendars to connect.
constexpr auto kRegistryWait = std::chrono::seconds(30);
constexpr auto kConnectWait = std::chrono::seconds(kConnectWaitSeconds + 5);
// A lost link is tried again at most this often when the access word is read.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// A calendar that would not open is tried again at most this often.
constexpr auto kRetryFailedEvery = std::chrono::seconds(60);

ICalTime* utcTime(Instant at) {
  return i_cal_time_new_from_timet_with_zone(static_cast<time_t>(std::floor(clampToStoreYears(at))), 0,
                                             i_cal_timezone_get_utc_timezone());
}

CalendarType typeOf(const std::string& backend) {
  if (backend == "caldav" || backend == "google") return CalendarType::calDAV;
  if (backend == "ews" || backend == "exchange" || backend == "microsoft365") return CalendarType::exchange;
  if (backend == "webcal") return CalendarType::subscription;
  if (backend == "contacts" || backend == "birthdays") return CalendarType::birthday;
  return CalendarType::local;
}

void addAddresses(const std::string& list, std::vector<std::string>& out) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string one = list.substr(at, comma - at);
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (one.rfind("mailto:", 0) == 0 || one.rfind("MAILTO:", 0) == 0) one.erase(0, 7);
    if (!one.empty()) out.push_back(lowerCased(one));
    at = comma + 1;
  }
}

// The user's own addresses for a calendar: the backend's calendar address (CalDAV,
// Exchange, Google), the source's WebDAV address, and every mail identity's.
std::vector<std::string> addressesOf(ESourceRegistry* registry, ESource* source, ECalClient* client) {
  std::vector<std::string> out;
  if (client) {
    gchar* value = nullptr;
    if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &value,
                                           nullptr, nullptr))
      addAddresses(taken(value), out);
  }
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
    auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    addAddresses(taken(e_source_webdav_dup_email_address(webdav)), out);
  }
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* l = identities; l; l = l->next) {
    auto* identity = E_SOURCE_MAIL_IDENTITY(e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    addAddresses(taken(e_source_mail_identity_dup_address(identity)), out);
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

// Every GObject reference in `refs` dropped on the loop's thread, where the objects'
// signals run: a view must not be finalised while it delivers one.
template <class... T>
void dropOnLoop(MainLoop& loop, T... refs) {
  loop.post([kept = std::make_tuple(std::move(refs)...)]() mutable {
    std::apply([](auto&... r) { ((r = {}), ...); }, kept);
  });
}

}  // namespace

EdsStore::EdsStore() {
  loop_.post([this] { startLink(); });
  // Calendars are connected and read in the background, as soon as the registry
  // answers: their views report other clients' changes from then on, and the first
  // query finds them ready.
  warm_ = std::thread([this] {
    std::lock_guard<std::mutex> hold(lock_);
    prepare();
  });
}

EdsStore::~EdsStore() {
  revival_.stop();
  warm_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropBooks();
  }
  accessRequests_.joinAll();
  loop_.run([this] {
    if (quiet_) g_source_destroy(quiet_), g_source_unref(quiet_), quiet_ = nullptr;
    std::lock_guard<std::mutex> hold(linkLock_);
    if (registry_) g_object_unref(registry_), registry_ = nullptr;
    if (bus_) {
      g_signal_handlers_disconnect_by_data(bus_, this);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  });
}

// ---- The link to the session bus and the registry (the loop's thread) ----

void EdsStore::startLink() {
  {
    std::lock_guard<std::mutex> hold(linkLock_);
    if (registry_) return;
    link_ = Link::connecting;
    lastAttempt_ = std::chrono::steady_clock::now();
  }
  linkChanged_.notify_all();
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &EdsStore::onBus, this);
}

void EdsStore::linkFailed(Error reason) {
  {
    std::lock_guard<std::mutex> hold(linkLock_);
    link_ = Link::lost;
    linkFailure_ = std::move(reason);
  }
  linkChanged_.notify_all();
}

void EdsStore::onBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  eds::GlibError error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out());
  if (!bus) return self->linkFailed(error.failure("The session bus cannot be reached."));
  // GDBus ends the process when the bus closes, by default: a restarted bus must
  // leave the helper running, reporting "unknown" until it is back.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (self->bus_ != bus) {
    if (self->bus_) {
      g_signal_handlers_disconnect_by_data(self->bus_, self);
      g_object_unref(self->bus_);
    }
    self->bus_ = bus;
    g_signal_connect(bus, "closed", G_CALLBACK(&EdsStore::onBusClosed), self);
  } else {
    g_object_unref(bus);
  }
  e_source_registry_new(nullptr, &EdsStore::onRegistry, self);
}

void EdsStore::onRegistry(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  eds::GlibError error;
  ESourceRegistry* registry = e_source_registry_new_finish(result, error.out());
  if (!registry) return self->linkFailed(error.failure("The calendar registry did not answer."));
  for (const char* signal : {"source-added", "source-removed", "source-changed", "source-enabled", "source-disabled"})
    g_signal_connect(registry, signal, G_CALLBACK(&EdsStore::onSourcesChanged), self);
  bool again;
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    if (self->registry_) g_object_unref(self->registry_);
    self->registry_ = registry;
    self->link_ = Link::connected;
    self->linkFailure_.reset();
    again = ++self->generation_ > 1;
    self->sourcesChanged_ = true;
  }
  self->linkChanged_.notify_all();
  // Back after a loss: whatever the host knew may have changed meanwhile.
  if (again) self->noteChange();
}

void EdsStore::onBusClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  ESourceRegistry* registry;
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    registry = std::exchange(self->registry_, nullptr);
    self->link_ = Link::lost;
    self->linkFailure_ = "The session bus closed.";
    ++self->generation_;
  }
  if (registry) {
    g_signal_handlers_disconnect_by_data(registry, self);
    g_object_unref(registry);
  }
  // GDBus makes a new session connection only once nothing holds the closed one:
  // ours goes now, the calendars' clients and views with the next operation. (EDS's
  // libraries keep references of their own, measured at 5 on 3.46, so in practice
  // the store stays "unknown" until the helper is restarted.)
  if (self->bus_) {
    g_signal_handlers_disconnect_by_data(self->bus_, self);
    g_object_unref(self->bus_);
    self->bus_ = nullptr;
  }
  self->linkChanged_.notify_all();
  self->noteChange();
}

void EdsStore::onSourcesChanged(ESourceRegistry*, gpointer, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    self->sourcesChanged_ = true;
  }
  self->noteChange();
}

void EdsStore::noteChange() {
  if (quiet_) {
    g_source_destroy(quiet_);
    g_source_unref(quiet_);
  }
  quiet_ = g_timeout_source_new(kQuietMs);
  g_source_set_callback(
      quiet_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<EdsStore*>(data);
        g_source_unref(self->quiet_);
        self->quiet_ = nullptr;
        std::vector<std::function<void()>> subscribers;
        {
          std::lock_guard<std::mutex> hold(self->subscribersLock_);
          subscribers = self->subscribers_;
        }
        for (const auto& notify : subscribers) notify();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(quiet_, g_main_context_get_thread_default());
}

void EdsStore::subscribe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> hold(subscribersLock_);
  subscribers_.push_back(std::move(onChange));
}

// ---- Access ----

AccessStatus EdsStore::authorizationStatus() {
  {
    std::unique_lock<std::mutex> hold(linkLock_);
    if (link_ != Link::lost) return AccessStatus::fullAccess;
    if (std::chrono::steady_clock::now() - lastAttempt_ < kRetryEvery) return AccessStatus::notDetermined;
  }
  // Tries to link again, unless an operation is under way: that one does.
  std::unique_lock<std::mutex> store(lock_, std::try_to_lock);
  if (store) prepareLinkAgain();
  return AccessStatus::notDetermined;
}

void EdsStore::prepareLinkAgain() {
  {
    std::lock_guard<std::mutex> link(linkLock_);
    if (link_ != Link::lost) return;
    lastAttempt_ = std::chrono::steady_clock::now();
    if (generation_ != booksGeneration_) {
      dropBooks();
      booksGeneration_ = generation_;
    }
  }
  loop_.post([this] { startLink(); });
}

void EdsStore::requestFullAccess(std::function<void(bool, std::optional<Error>)> done) {
  accessRequests_.start([this, done = std::move(done)] {
    // Reaching the registry starts EDS by D-Bus activation when it is not running.
    loop_.post([this] { startLink(); });
    std::optional<Error> error;
    bool granted;
    {
      std::unique_lock<std::mutex> link(linkLock_);
      linkChanged_.wait_for(link, kRegistryWait, [this] { return link_ != Link::connecting; });
      granted = link_ == Link::connected;
      if (!granted) error = linkFailure_ ? *linkFailure_ : Error("The calendar registry did not answer.");
    }
    done(granted, error);
  });
}

void EdsStore::reset() {
  // The components are kept current by the calendars' live views; what a reset must
  // catch is the list of calendars and their settings.
  std::lock_guard<std::mutex> link(linkLock_);
  sourcesChanged_ = true;
}

// ---- Calendars and their components (lock_ held) ----

ESourceRegistry* EdsStore::awaitRegistry() {
  std::unique_lock<std::mutex> link(linkLock_);
  if (link_ == Link::lost && std::chrono::steady_clock::now() - lastAttempt_ >= kRetryEvery) {
    lastAttempt_ = std::chrono::steady_clock::now();
    link.unlock();
    loop_.post([this] { startLink(); });
    link.lock();
    linkChanged_.wait_for(link, std::chrono::milliseconds(200), [this] { return link_ != Link::lost; });
  }
  linkChanged_.wait_for(link, kRegistryWait, [this] { return link_ != Link::connecting; });
  if (link_ != Link::connected || !registry_) return nullptr;
  return static_cast<ESourceRegistry*>(g_object_ref(registry_));
}

bool EdsStore::prepare() {
  {
    std::lock_guard<std::mutex> link(linkLock_);
    // The calendars' clients belong to a registry, and a bus, that are gone: they
    // go before a new link is tried, which needs every reference to the old bus gone.
    if (generation_ != booksGeneration_) {
      dropBooks();
      booksGeneration_ = generation_;
    }
  }
  Ref<ESourceRegistry> registry = Ref<ESourceRegistry>::adopt(awaitRegistry());
  bool sourcesChanged;
  std::map<std::string, std::set<std::string>> dirty;
  unsigned generation;
  {
    std::lock_guard<std::mutex> link(linkLock_);
    sourcesChanged = std::exchange(sourcesChanged_, false);
    dirty.swap(dirty_);
    generation = generation_;
  }
  if (!registry) {
    dropBooks();
    return false;
  }
  if (generation != booksGeneration_) {
    // A new registry (the bus came back): clients of the old one are dead.
    dropBooks();
    booksGeneration_ = generation;
    sourcesChanged = true;
  }
  if (sourcesChanged) refreshBooks(registry.get());
  connectBooks();
  for (auto& [uid, book] : books_) {
    if (!book->client) continue;
    if (!book->loaded) {
      loadBook(*book);
      continue;
    }
    auto changed = dirty.find(uid);
    if (changed == dirty.end()) continue;
    for (const std::string& one : changed->second) refetch(*book, one);
  }
  return true;
}

void EdsStore::dropBooks() {
  for (auto& [uid, book] : books_) {
    if (book->view) {
      Ref<ECalClientView> view = book->view;
      loop_.post([view] { e_cal_client_view_stop(view.get(), nullptr); });
    }
    dropOnLoop(loop_, std::move(book->view), std::move(book->client), std::move(book->source));
  }
  books_.clear();
}

void EdsStore::refreshBooks(ESourceRegistry* registry) {
  GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
  std::set<std::string> present;
  Ref<ESource> preferred = Ref<ESource>::adopt(e_source_registry_ref_default_calendar(registry));
  for (GList* l = sources; l; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    const std::string uid = e_source_get_uid(source);
    present.insert(uid);
    auto& book = books_[uid];
    if (!book) {
      book = std::make_unique<Book>();
      book->uid = uid;
      book->source = Ref<ESource>::share(source);
    }
    Calendar& c = book->calendar;
    c.identifier = uid;
    c.title = taken(e_source_dup_display_name(source));
    auto* extension = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    c.color = colorFromHex(taken(e_source_selectable_dup_color(E_SOURCE_SELECTABLE(extension))));
    c.type = typeOf(taken(e_source_backend_dup_backend_name(extension)));
    c.isSubscribed = c.type == CalendarType::subscription || c.type == CalendarType::birthday;
    c.sourceTitle.clear();
    if (const gchar* parent = e_source_get_parent(source)) {
      Ref<ESource> account = Ref<ESource>::adopt(e_source_registry_ref_source(registry, parent));
      if (account) c.sourceTitle = taken(e_source_dup_display_name(account.get()));
    }
    if (book->client) book->emails = addressesOf(registry, source, book->client.get());
  }
  g_list_free_full(sources, g_object_unref);
  for (auto it = books_.begin(); it != books_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second->view) {
      Ref<ECalClientView> view = it->second->view;
      loop_.post([view] { e_cal_client_view_stop(view.get(), nullptr); });
    }
    dropOnLoop(loop_, std::move(it->second->view), std::move(it->second->client), std::move(it->second->source));
    it = books_.erase(it);
  }
  (void)preferred;
}

namespace {

void finish(Opening& opening, std::optional<Error> failure) {
  {
    std::lock_guard<std::mutex> hold(opening.lock);
    opening.failure = std::move(failure);
    opening.done = true;
  }
  opening.changed.notify_all();
}

// The source UID of a view's calendar.
std::string sourceOf(ECalClientView* view) {
  ECalClient* client = e_cal_client_view_ref_client(view);
  const std::string source = e_source_get_uid(e_client_get_source(E_CLIENT(client)));
  g_object_unref(client);
  return source;
}

}  // namespace

void EdsStore::onObjectsChanged(ECalClientView* view, const GSList* objects, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  const std::string source = sourceOf(view);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    auto& uids = self->dirty_[source];
    for (const GSList* l = objects; l; l = l->next) uids.insert(uidOf(native(I_CAL_COMPONENT(l->data))));
  }
  self->noteChange();
}

void EdsStore::onObjectsRemoved(ECalClientView* view, const GSList* ids, gpointer data) {
  auto* self = static_cast<EdsStore*>(data);
  const std::string source = sourceOf(view);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    auto& uids = self->dirty_[source];
    for (const GSList* l = ids; l; l = l->next)
      if (const gchar* uid = e_cal_component_id_get_uid(static_cast<ECalComponentId*>(l->data))) uids.insert(uid);
  }
  self->noteChange();
}

void EdsStore::open(Ref<ESource> source, std::shared_ptr<Opening> opening) {
  struct Call {
    EdsStore* self;
    std::shared_ptr<Opening> opening;
  };
  e_cal_client_connect(
      source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        eds::GlibError error;
        EClient* client = e_cal_client_connect_finish(res, error.out());
        if (!client) return finish(*call->opening, error.failure("The calendar cannot be opened."));
        {
          std::lock_guard<std::mutex> hold(call->opening->lock);
          call->opening->client = Ref<ECalClient>::adopt(E_CAL_CLIENT(client));
        }
        g_signal_connect(client, "backend-died", G_CALLBACK(&EdsStore::onBackendDied), call->self);
        // Every component, changed by any client; the contents are read apart.
        e_cal_client_get_view(
            E_CAL_CLIENT(client), "#t", nullptr,
            [](GObject* object, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Call> call(static_cast<Call*>(data));
              eds::GlibError error;
              ECalClientView* view = nullptr;
              if (!e_cal_client_get_view_finish(E_CAL_CLIENT(object), res, &view, error.out()) || !view)
                return finish(*call->opening, std::nullopt);
              e_cal_client_view_set_flags(view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
              g_signal_connect(view, "objects-added", G_CALLBACK(&EdsStore::onObjectsChanged), call->self);
              g_signal_connect(view, "objects-modified", G_CALLBACK(&EdsStore::onObjectsChanged), call->self);
              g_signal_connect(view, "objects-removed", G_CALLBACK(&EdsStore::onObjectsRemoved), call->self);
              e_cal_client_view_start(view, error.out());
              {
                std::lock_guard<std::mutex> hold(call->opening->lock);
                call->opening->view = Ref<ECalClientView>::adopt(view);
              }
              finish(*call->opening, std::nullopt);
            },
            call.release());
      },
      new Call{this, std::move(opening)});
}

void EdsStore::connectBooks() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [uid, book] : books_) {
    if (book->client || book->opening) continue;
    // A calendar that would not open (an account offline, a broken source) is tried
    // again now and then, not by every operation.
    if (book->failure && now - book->failedAt < kRetryFailedEvery) continue;
    book->opening = std::make_shared<Opening>();
    loop_.post([this, source = book->source, opening = book->opening] { open(source, opening); });
  }
  // Each calendar is waited for until its own connect's time is up, once.
  for (auto& [uid, book] : books_) {
    if (!book->opening) continue;
    Opening& opening = *book->opening;
    std::unique_lock<std::mutex> hold(opening.lock);
    opening.changed.wait_until(hold, opening.started + kConnectWait, [&] { return opening.done; });
    if (!opening.done) {
      book->failure = "The calendar did not open in time.";
      continue;
    }
    book->client = opening.client;
    book->view = opening.view;
    book->failure = opening.failure;
    if (!book->client) book->failedAt = now;
    hold.unlock();
    book->opening.reset();
    if (book->client) {
      Ref<ESourceRegistry> registry = Ref<ESourceRegistry>::adopt(awaitRegistry());
      if (registry) book->emails = addressesOf(registry.get(), book->source.get(), book->client.get());
    }
  }
}

void EdsStore::loadBook(Book& book) {
  GSList* objects = nullptr;
  eds::GlibError error;
  if (!e_cal_client_get_object_list_sync(book.client.get(), "#t", &objects, nullptr, error.out())) {
    book.failure = error.failure("The calendar cannot be read.");
    return;
  }
  book.series.clear();
  for (GSList* l = objects; l; l = l->next) {
    Ref<ICalComponent> component = Ref<ICalComponent>::adopt(I_CAL_COMPONENT(l->data));
    const std::string uid = uidOf(native(component.get()));
    if (std::optional<Stored> stored = storedOf(book, std::move(component))) place(book.series[uid], std::move(*stored));
  }
  g_slist_free(objects);
  book.loaded = true;
}

void EdsStore::refetch(Book& book, const std::string& uid) {
  Series fresh;
  bool unreadable = false;
  if (readFresh(book, uid, fresh, &unreadable)) {
    book.series[uid] = std::move(fresh);
  } else if (!unreadable) {
    book.series.erase(uid);
  } else {
    // EDS did not answer (its backend died, say): the series stays as it was, and is
    // read again by the next operation, through the reopened client.
    std::lock_guard<std::mutex> link(linkLock_);
    dirty_[book.uid].insert(uid);
  }
}

bool EdsStore::readFresh(Book& book, const std::string& uid, Series& fresh, bool* unreadable) {
  GString* sexp = g_string_new("(uid? ");
  e_sexp_encode_string(sexp, uid.c_str());
  g_string_append_c(sexp, ')');
  GSList* objects = nullptr;
  eds::GlibError error;
  const bool read = e_cal_client_get_object_list_sync(book.client.get(), sexp->str, &objects, nullptr, error.out());
  g_string_free(sexp, TRUE);
  if (!read) {
    if (unreadable) *unreadable = true;
    return false;
  }
  for (GSList* l = objects; l; l = l->next) {
    Ref<ICalComponent> component = Ref<ICalComponent>::adopt(I_CAL_COMPONENT(l->data));
    if (uidOf(native(component.get())) != uid) continue;
    if (std::optional<Stored> stored = storedOf(book, std::move(component))) place(fresh, std::move(*stored));
  }
  g_slist_free(objects);
  return fresh.master || !fresh.overrides.empty();
}

Book* EdsStore::bookOf(const std::string& calendar) {
  auto found = books_.find(calendar);
  return found == books_.end() ? nullptr : found->second.get();
}

Book* EdsStore::split(const std::string& identifier, std::string& uid) {
  // Source UIDs name key files, so they hold no "/"; the event's UID may.
  const size_t slash = identifier.find('/');
  if (slash == std::string::npos) return nullptr;
  Book* book = bookOf(identifier.substr(0, slash));
  if (!book) return nullptr;
  uid = identifier.substr(slash + 1);
  return book->series.count(uid) ? book : nullptr;
}

std::vector<Calendar> EdsStore::calendars() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return {};
  std::vector<Calendar> out;
  out.reserve(books_.size());
  for (auto& [uid, book] : books_) {
    book->calendar.allowsContentModifications = book->client && !e_client_is_readonly(E_CLIENT(book->client.get()));
    out.push_back(book->calendar);
  }
  return out;
}

std::optional<Calendar> EdsStore::calendarWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return std::nullopt;
  Book* book = bookOf(identifier);
  if (!book) return std::nullopt;
  book->calendar.allowsContentModifications = book->client && !e_client_is_readonly(E_CLIENT(book->client.get()));
  return book->calendar;
}

std::optional<Calendar> EdsStore::defaultCalendarLocked() {
  for (auto& [uid, book] : books_)
    book->calendar.allowsContentModifications = book->client && !e_client_is_readonly(E_CLIENT(book->client.get()));
  Ref<ESourceRegistry> registry = Ref<ESourceRegistry>::adopt(awaitRegistry());
  if (registry) {
    Ref<ESource> preferred = Ref<ESource>::adopt(e_source_registry_ref_default_calendar(registry.get()));
    if (preferred) {
      Book* book = bookOf(e_source_get_uid(preferred.get()));
      if (book && book->calendar.allowsContentModifications) return book->calendar;
    }
  }
  for (auto& [uid, book] : books_)
    if (book->calendar.allowsContentModifications) return book->calendar;
  return std::nullopt;
}

std::optional<Calendar> EdsStore::defaultCalendarForNewEvents() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return std::nullopt;
  return defaultCalendarLocked();
}

// ---- Queries ----

Event EdsStore::eventOf(const Book& book, const std::string& uid, const Series& series, const Stored& stored,
                        Instant start, Instant end, std::optional<Instant> occurrence) {
  Event e = stored.fields;
  // A moved occurrence belongs to its series and carries the series' rules.
  if (stored.rid && series.master) e.recurrenceRules = series.master->fields.recurrenceRules;
  e.identifier.reserve(book.uid.size() + 1 + uid.size());
  e.identifier.append(book.uid).append("/").append(uid);
  e.externalIdentifier = uid;
  e.calendarIdentifier = book.uid;
  e.start = start;
  e.end = end;
  e.occurrenceDate = occurrence;
  return e;
}

namespace {

struct Expansion {
  std::function<bool(Instant slot, Instant end)> each;
};

gboolean onInstance(ICalComponent*, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  auto* expansion = static_cast<Expansion*>(data);
  return expansion->each(instantOf(start), instantOf(end)) ? TRUE : FALSE;
}

// Runs `each` on every slot of the repeating `master` overlapping [from, to), in
// order, by EDS's own expansion (RRULE, RDATE, EXRULE, EXDATE), until it says stop.
void expand(Book& book, const Stored& master, Instant from, Instant to,
            const std::function<bool(Instant slot, Instant end)>& each) {
  Expansion expansion{each};
  ICalTime* start = utcTime(from);
  ICalTime* end = utcTime(to);
  eds::GlibError error;
  e_cal_recur_generate_instances_sync(master.component.get(), start, end, &onInstance, &expansion, &resolveZone,
                                      &book, localZone() ? localZone() : i_cal_timezone_get_utc_timezone(), nullptr,
                                      error.out());
  g_object_unref(start);
  g_object_unref(end);
}

}  // namespace

std::optional<Instant> EdsStore::firstSlot(Book& book, const Stored& master, Instant from) {
  std::optional<Instant> first;
  expand(book, master, from, kLastStoreInstant, [&](Instant slot, Instant) {
    first = slot;
    return false;
  });
  return first;
}

namespace {

// Makes `series.slots` cover [from, to), expanding only what it lacks. Repeated
// queries then cost a binary search: EDS's expansion goes through libical's
// recurrence iterator, which computes every candidate date with ICU.
void cover(Book& book, Series& series, Instant from, Instant to) {
  Slots& cache = series.slots;
  auto expanded = [&](Instant a, Instant b) {
    std::vector<std::pair<Instant, Instant>> out;
    if (a >= b) return out;
    expand(book, *series.master, a, b, [&](Instant slot, Instant end) {
      if (slot >= a && slot < b) out.emplace_back(slot, std::max(end, slot));
      return true;
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  if (!cache.any) {
    cache.slots = expanded(from, to);
    cache.from = from;
    cache.to = to;
    cache.any = true;
    return;
  }
  if (from < cache.from) {
    std::vector<std::pair<Instant, Instant>> before = expanded(from, cache.from);
    cache.slots.insert(cache.slots.begin(), before.begin(), before.end());
    cache.from = from;
  }
  if (to > cache.to) {
    std::vector<std::pair<Instant, Instant>> after = expanded(cache.to, to);
    cache.slots.insert(cache.slots.end(), after.begin(), after.end());
    cache.to = to;
  }
}

}  // namespace

void EdsStore::collect(Book& book, Series& series, const std::string& uid, Instant from, Instant to,
                       std::vector<BookHit>& out) {
  auto hit = [&](Instant start, Instant end, std::optional<Instant> occurrence, const Stored& stored) {
    out.push_back(BookHit{start, end, occurrence, &book, &uid, &series, &stored});
  };
  if (!series.repeats()) {
    if (series.master) {
      if (overlaps(series.master->start, series.master->end, from, to))
        hit(series.master->start, series.master->end, std::nullopt, *series.master);
      return;
    }
    for (const Stored& o : series.overrides)
      if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
    return;
  }
  const Stored& master = *series.master;
  // Slots that start this long before `from` may still reach into the range.
  const Instant reach = std::max<Instant>(master.end - master.start, 0) + 2 * 86'400;
  cover(book, series, from - reach, to);
  const auto& slots = series.slots.slots;
  for (auto it = std::lower_bound(slots.begin(), slots.end(), std::make_pair(from - reach, -1e300));
       it != slots.end() && it->first < to; ++it) {
    const auto [slot, end] = *it;
    bool replaced = false;
    for (const Stored& o : series.overrides) replaced = replaced || (o.rid && *o.rid == slot);
    if (!replaced && overlaps(slot, end, from, to)) hit(slot, end, slot, master);
  }
  for (const Stored& o : series.overrides)
    if (overlaps(o.start, o.end, from, to)) hit(o.start, o.end, o.rid, o);
}

std::vector<Event> EdsStore::events(Instant start, Instant end,
                                    const std::optional<std::vector<std::string>>& calendars) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return {};
  const Instant from = clampToStoreYears(start), to = clampToStoreYears(end);
  std::vector<BookHit> hits;
  for (auto& [id, book] : books_) {
    if (calendars && std::find(calendars->begin(), calendars->end(), id) == calendars->end()) continue;
    for (auto& [uid, series] : book->series) collect(*book, series, uid, from, to, hits);
  }
  std::sort(hits.begin(), hits.end(), [](const BookHit& a, const BookHit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.book != b.book) return a.book->uid < b.book->uid;
    if (*a.uid != *b.uid) return *a.uid < *b.uid;
    return a.occurrence.value_or(0) < b.occurrence.value_or(0);
  });
  std::vector<Event> out;
  out.reserve(hits.size());
  for (const BookHit& h : hits) out.push_back(eventOf(*h.book, *h.uid, *h.series, *h.stored, h.start, h.end, h.occurrence));
  return out;
}

std::optional<Event> EdsStore::firstOccurrence(Book& book, const std::string& uid, Series& series) {
  const Stored* firstOverride = nullptr;
  for (const Stored& o : series.overrides)
    if (!firstOverride || *o.rid < *firstOverride->rid) firstOverride = &o;
  auto overrideEvent = [&](const Stored& o) { return eventOf(book, uid, series, o, o.start, o.end, o.rid); };
  if (!series.master) {
    if (!firstOverride) return std::nullopt;
    return overrideEvent(*firstOverride);
  }
  const Stored& master = *series.master;
  if (!series.repeats()) return eventOf(book, uid, series, master, master.start, master.end, std::nullopt);
  std::optional<Instant> slot = firstSlot(book, master, master.start - 2 * 86'400);
  if (firstOverride && (!slot || *firstOverride->rid <= *slot)) return overrideEvent(*firstOverride);
  const Instant at = slot.value_or(master.start);
  std::optional<Instant> end;
  expand(book, master, at - 1, at + 1, [&](Instant s, Instant e) {
    if (s == at) end = e;
    return !end;
  });
  return eventOf(book, uid, series, master, at, end.value_or(at + (master.end - master.start)), at);
}

std::optional<Event> EdsStore::occurrenceOf(Book& book, const std::string& uid, Series& series,
                                            std::optional<Instant> occurrence) {
  if (!occurrence || (series.master && !series.repeats())) return firstOccurrence(book, uid, series);
  for (const Stored& o : series.overrides)
    if (o.rid == occurrence) return eventOf(book, uid, series, o, o.start, o.end, o.rid);
  if (!series.repeats()) return std::nullopt;
  std::optional<Event> found;
  expand(book, *series.master, *occurrence - 1, *occurrence + 1, [&](Instant slot, Instant end) {
    if (slot != *occurrence) return true;
    found = eventOf(book, uid, series, *series.master, slot, std::max(end, slot), slot);
    return false;
  });
  return found;
}

std::optional<Event> EdsStore::eventWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepare()) return std::nullopt;
  std::string uid;
  Book* book = split(identifier, uid);
  if (!book) return std::nullopt;
  return firstOccurrence(*book, uid, book->series[uid]);
}

std::vector<Event> EdsStore::detachedOccurrences(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Event> out;
  if (!prepare()) return out;
  std::string uid;
  Book* book = split(identifier, uid);
  if (!book) return out;
  const Series& series = book->series[uid];
  for (const Stored& o : series.overrides) out.push_back(eventOf(*book, uid, series, o, o.start, o.end, o.rid));
  return out;
}

}  // namespace tolve
