/*
 * Reaches the session bus and then the source registry, and keeps what their signals report until
 * an operation asks for it. start() posts startLink() to the loop, whose bus request ends in
 * onBus(), which in turn requests the registry and ends in onRegistry(); a failure at either step
 * goes to linkFailed(). State changes are made under linkLock_ and then announced on linkChanged_,
 * where awaitRegistry() and awaitConnected() sleep. Signal handlers record the change first and
 * note it on notice_ afterwards, so whoever reacts finds it in takeNews().
 */
#include "platform/eds/link.h"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include "platform/eds/components.h"

namespace tolve::eds {

namespace {

// How long an operation waits for the registry.
constexpr auto kRegistryWait = std::chrono::seconds(30);
// A lost link is tried again at most this often when the access word is read.
constexpr auto kRetryEvery = std::chrono::seconds(1);

// The source UID of a view's calendar.
std::string sourceOf(ECalClientView* view) {
  // The view hands out a new reference to its client, so it is dropped here; the UID is copied
  // into a string before that.
  ECalClient* client = e_cal_client_view_ref_client(view);
  const std::string source = e_source_get_uid(e_client_get_source(E_CLIENT(client)));
  g_object_unref(client);
  return source;
}

}  // namespace

Link::Link(MainLoop& loop, ChangeNotice& notice, Revival& revival)
    : loop_(loop), notice_(notice), revival_(revival) {}

void Link::start() {
  loop_.post([this] { startLink(); });
}

void Link::close() {
  std::lock_guard<std::mutex> hold(linkLock_);
  if (registry_) g_object_unref(registry_), registry_ = nullptr;
  if (bus_) {
    // The process shares this connection, so it can outlive our reference; a handler left on it
    // would be called with a Link that is gone.
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
}

// ---- The loop's thread ----

void Link::startLink() {
  {
    std::lock_guard<std::mutex> hold(linkLock_);
    if (registry_) return;
    link_ = State::connecting;
    lastAttempt_ = std::chrono::steady_clock::now();
  }
  linkChanged_.notify_all();
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Link::onBus, this);
}

// lastAttempt_ keeps the time the attempt began: one begun at 0 s that fails at 0.4 s may be
// repeated from 1 s, not 1.4 s.
void Link::linkFailed(Error reason) {
  {
    std::lock_guard<std::mutex> hold(linkLock_);
    link_ = State::lost;
    linkFailure_ = std::move(reason);
  }
  linkChanged_.notify_all();
}

void Link::onBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Link*>(data);
  GlibError error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out());
  if (!bus) return self->linkFailed(error.failure("The session bus cannot be reached."));
  // GDBus ends the process when the bus closes, by default: a restarted bus must
  // leave the helper running, reporting "unknown" until it is back.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // A repeated attempt usually gets the same shared connection again, with one more reference.
  // Only a new connection gets the "closed" handler; otherwise the extra reference is dropped
  // below.
  if (self->bus_ != bus) {
    if (self->bus_) {
      g_signal_handlers_disconnect_by_data(self->bus_, self);
      g_object_unref(self->bus_);
    }
    self->bus_ = bus;
    g_signal_connect(bus, "closed", G_CALLBACK(&Link::onBusClosed), self);
  } else {
    g_object_unref(bus);
  }
  e_source_registry_new(nullptr, &Link::onRegistry, self);
}

void Link::onRegistry(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Link*>(data);
  GlibError error;
  ESourceRegistry* registry = e_source_registry_new_finish(result, error.out());
  if (!registry) return self->linkFailed(error.failure("The calendar registry did not answer."));
  for (const char* signal : {"source-added", "source-removed", "source-changed", "source-enabled", "source-disabled"})
    g_signal_connect(registry, signal, G_CALLBACK(&Link::onSourcesChanged), self);
  bool again;
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    if (self->registry_) g_object_unref(self->registry_);
    self->registry_ = registry;
    self->link_ = State::connected;
    self->linkFailure_.reset();
    // The first registry makes this 1, which is no return. A loss makes it 2 and the next registry
    // 3, so the host is told to look again.
    again = ++self->generation_ > 1;
    self->sourcesChanged_ = true;
  }
  self->linkChanged_.notify_all();
  // Back after a loss: whatever the host knew may have changed meanwhile.
  if (again) self->notice_.note();
}

void Link::onBusClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<Link*>(data);
  ESourceRegistry* registry;
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    // Once the pointer is taken out under the lock, awaitRegistry() can no longer share it, and it
    // can be released below without the lock.
    registry = std::exchange(self->registry_, nullptr);
    self->link_ = State::lost;
    self->linkFailure_ = "The session bus closed.";
    ++self->generation_;
  }
  if (registry) {
    // Callers of awaitRegistry() may still hold the registry, so dropping our reference need not
    // end its signals.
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
  self->notice_.note();
}

void Link::onSourcesChanged(ESourceRegistry*, gpointer, gpointer data) {
  auto* self = static_cast<Link*>(data);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    self->sourcesChanged_ = true;
  }
  self->notice_.note();
}

void Link::onObjectsChanged(ECalClientView* view, const GSList* objects, gpointer data) {
  auto* self = static_cast<Link*>(data);
  const std::string source = sourceOf(view);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    auto& uids = self->dirty_[source];
    // A set, so an event changed several times between two takeNews() calls is listed once.
    for (const GSList* l = objects; l; l = l->next) uids.insert(uidOf(native(I_CAL_COMPONENT(l->data))));
  }
  self->notice_.note();
}

void Link::onObjectsRemoved(ECalClientView* view, const GSList* ids, gpointer data) {
  auto* self = static_cast<Link*>(data);
  const std::string source = sourceOf(view);
  {
    std::lock_guard<std::mutex> hold(self->linkLock_);
    auto& uids = self->dirty_[source];
    // Only the UID is kept, so removing a single occurrence marks its whole series as changed.
    for (const GSList* l = ids; l; l = l->next)
      if (const gchar* uid = e_cal_component_id_get_uid(static_cast<ECalComponentId*>(l->data))) uids.insert(uid);
  }
  self->notice_.note();
}

void Link::onBackendDied(EClient* client, gpointer revival) {
  static_cast<Revival*>(revival)->died(e_source_get_uid(e_client_get_source(client)));
}

// ---- Other threads ----

std::optional<AccessStatus> Link::word() {
  std::lock_guard<std::mutex> hold(linkLock_);
  // Connecting counts as full access too; an operation started meanwhile waits for the outcome
  // itself.
  if (link_ != State::lost) return AccessStatus::fullAccess;
  if (std::chrono::steady_clock::now() - lastAttempt_ < kRetryEvery) return AccessStatus::notDetermined;
  return std::nullopt;
}

std::optional<unsigned> Link::claimRetry() {
  std::lock_guard<std::mutex> hold(linkLock_);
  if (link_ != State::lost) return std::nullopt;
  // The link stays lost until startLink() runs, but from here word() answers notDetermined for a
  // second instead of inviting another attempt.
  lastAttempt_ = std::chrono::steady_clock::now();
  return generation_;
}

unsigned Link::generation() {
  std::lock_guard<std::mutex> hold(linkLock_);
  return generation_;
}

Ref<ESourceRegistry> Link::awaitRegistry() {
  std::unique_lock<std::mutex> link(linkLock_);
  if (link_ == State::lost && std::chrono::steady_clock::now() - lastAttempt_ >= kRetryEvery) {
    // Set before the lock is released, so a second thread arriving now does not start an attempt
    // of its own.
    lastAttempt_ = std::chrono::steady_clock::now();
    link.unlock();
    start();
    link.lock();
    // The state is still lost until the loop runs startLink(); without this short wait, the next
    // one would end at once and report no registry.
    linkChanged_.wait_for(link, std::chrono::milliseconds(200), [this] { return link_ != State::lost; });
  }
  linkChanged_.wait_for(link, kRegistryWait, [this] { return link_ != State::connecting; });
  if (link_ != State::connected || !registry_) return {};
  // The caller's own reference is taken under the lock, so the registry outlasts a bus loss that
  // drops ours.
  return Ref<ESourceRegistry>::share(registry_);
}

// Unlike awaitRegistry(), this starts no new attempt on a lost link. After a timeout the reason
// may be that of an earlier failure, as only a reached registry clears it.
std::optional<Error> Link::awaitConnected() {
  std::unique_lock<std::mutex> link(linkLock_);
  linkChanged_.wait_for(link, kRegistryWait, [this] { return link_ != State::connecting; });
  if (link_ == State::connected) return std::nullopt;
  return linkFailure_ ? *linkFailure_ : Error("The calendar registry did not answer.");
}

void Link::sourcesChanged() {
  std::lock_guard<std::mutex> hold(linkLock_);
  sourcesChanged_ = true;
}

// Flag, UIDs and generation are taken under one lock, so a change lands either in this news or in
// the next. The UIDs are then forgotten here, so the caller must act on them; the flag alone can
// be raised again, through sourcesChanged().
LinkNews Link::takeNews() {
  std::lock_guard<std::mutex> hold(linkLock_);
  LinkNews news;
  news.sourcesChanged = std::exchange(sourcesChanged_, false);
  news.dirty.swap(dirty_);
  news.generation = generation_;
  return news;
}

}  // namespace tolve::eds
