#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "calendar/store.h"
#include "platform/eds/change_notice.h"
#include "platform/eds/glib_ptr.h"
#include "platform/eds/main_loop.h"
#include "platform/eds/revival.h"
#include "error.h"

typedef struct _ESourceRegistry ESourceRegistry;
typedef struct _ECalClientView ECalClientView;
typedef struct _EClient EClient;

namespace tolve::eds {

// What the link saw since it was last asked (Link::takeNews).
struct LinkNews {
  bool sourcesChanged = false;
  std::map<std::string, std::set<std::string>> dirty;  // by source UID: UIDs changed outside
  unsigned generation = 0;                             // of the registry then
};

// The link to the session bus and EDS's source registry. The loop's thread reaches
// them, owns them and receives their signals, and those of every calendar's live view
// (onObjectsChanged, onObjectsRemoved); what they say is kept here for the next
// operation (takeNews) and noted on `notice`. A calendar client whose backend died
// (onBackendDied) goes to `revival`. Other threads wait here for the registry.
class Link {
 public:
  Link(MainLoop& loop, ChangeNotice& notice, Revival& revival);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts reaching the bus, then the registry, unless the registry is there. Any thread.
  void start();
  // Drops the registry and the bus. The loop's thread, once, as the store goes.
  void close();

  // The access word as the link stands: full unless it is lost; when lost, unknown,
  // or none when it may be tried again (kRetryEvery after the last attempt).
  std::optional<AccessStatus> word();
  // When lost: counts an attempt now and gives the registries' generation; none when
  // it is not lost. The caller drops what it holds of an older generation, then start()s.
  std::optional<unsigned> claimRetry();
  // Counts registries reached and lost: clients of an older one are dead.
  unsigned generation();
  // The registry once connecting is over (a lost link tried again first, at most
  // every kRetryEvery); null when it is not reached. REQUIRES: not the loop's thread.
  Ref<ESourceRegistry> awaitRegistry();
  // Waits for connecting to end; none when connected, else why not.
  // REQUIRES: not the loop's thread.
  std::optional<Error> awaitConnected();
  // The calendars and their settings are to be read again. Any thread.
  void sourcesChanged();
  // What changed since the last call, and the generation of the registry.
  LinkNews takeNews();

  // A live view's signals; `self` is the Link.
  static void onObjectsChanged(ECalClientView* view, const GSList* objects, gpointer self);
  static void onObjectsRemoved(ECalClientView* view, const GSList* ids, gpointer self);
  // A calendar client's "backend-died" (its factory's name lost its owner), for the
  // Revival in `revival`, which outlives the loop's thread as the Link does not.
  static void onBackendDied(EClient* client, gpointer revival);
  Revival& revival() { return revival_; }
  // True from the death of calendar `source`'s backend until it is reopened. Any thread.
  bool reopening(const std::string& source) { return revival_.pending(source); }

 private:
  enum class State { connecting, connected, lost };

  // The loop's thread.
  void startLink();
  void linkFailed(Error reason);
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onRegistry(GObject* source, GAsyncResult* result, gpointer self);
  static void onBusClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error, gpointer self);
  static void onSourcesChanged(ESourceRegistry* registry, gpointer source, gpointer self);

  MainLoop& loop_;
  ChangeNotice& notice_;
  Revival& revival_;

  // Guards the state below; the loop's thread takes it only briefly and never while
  // it waits, so that waiting for the loop with it held cannot deadlock. Taken after
  // the store's lock, never before it.
  std::mutex linkLock_;
  std::condition_variable linkChanged_;
  State link_ = State::connecting;
  std::optional<Error> linkFailure_;     // why the link is lost
  ESourceRegistry* registry_ = nullptr;  // a reference; set and dropped on the loop's thread
  GDBusConnection* bus_ = nullptr;       // a reference; the loop's thread only
  unsigned generation_ = 0;              // counts registries reached
  bool sourcesChanged_ = true;
  std::map<std::string, std::set<std::string>> dirty_;  // by source UID: UIDs changed outside
  std::chrono::steady_clock::time_point lastAttempt_;
};

}  // namespace tolve::eds
