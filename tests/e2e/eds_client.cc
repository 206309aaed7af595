/*
 * Drives a private Evolution Data Server from blocking test code by handing work to one background
 * thread that iterates a GLib main context. The shared instance starts that thread and then
 * creates the source registry on it, and the other methods rely on both being there. Calls that
 * create, remove or connect sources are posted to the thread while the caller waits. Event reads
 * and writes use a calendar client opened for that one operation and released at its end. Creating
 * a calendar and removing sources also poll the registry, because a finished call does not mean
 * that its list has caught up.
 */
#include "e2e/eds_client.h"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// Turns a GLib-style failure into an exception. The result flag decides, not the error, so a call
// that failed without setting an error still throws, with "failed" as the reason. Takes ownership
// of the error: the message is copied before the error is freed.
void check(gboolean ok, GError* error, const std::string& what) {
  if (ok) return;
  const std::string why = error && error->message ? error->message : "failed";
  g_clear_error(&error);
  throw std::runtime_error(what + ": " + why);
}

}  // namespace

// The registry and the clients live on a thread of their own that iterates their
// main context: EDS answers connects and delivers signals only through one.
struct EdsClient::State {
  std::string bus;
  std::filesystem::path dir;
  // Declared before the loop because members are initialised in declaration order and the loop is
  // built on this context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  ESourceRegistry* registry = nullptr;

  // Runs a job on the loop thread and returns only once it has finished, so jobs may capture the
  // caller's locals by reference. Jobs hand back failures through such captured variables, since
  // they are called from GLib's C code.
  void run(std::function<void()> job) {
    std::promise<void> done;
    struct Job {
      std::function<void()> work;
      std::promise<void>* done;
    };
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->work();
          // The waiting caller may return as soon as the value is set, and the promise lives on
          // its stack. After this only the heap-allocated Job may be touched.
          job->done->set_value();
          delete job;
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(job), &done});
    done.get_future().wait();
  }

  // Opens a calendar in two steps: the job only starts the connect, and the result comes later
  // through a callback on the loop thread. It must not be called from that thread, because waiting
  // for the result there would keep the callback from running. A failed connect arrives as null
  // and is thrown in the caller's thread.
  ECalClient* connect(const std::string& calendar) {
    ESource* source = e_source_registry_ref_source(registry, calendar.c_str());
    if (!source) throw std::runtime_error("no calendar " + calendar);
    std::promise<ECalClient*> connected;
    run([&] {
      e_cal_client_connect(
          source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 30, nullptr,
          [](GObject*, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            EClient* client = e_cal_client_connect_finish(result, &error);
            g_clear_error(&error);
            static_cast<std::promise<ECalClient*>*>(data)->set_value(client ? E_CAL_CLIENT(client) : nullptr);
          },
          &connected);
    });
    ECalClient* client = connected.get_future().get();
    // Our reference to the source is held until the connect has ended, not just until it was
    // started.
    g_object_unref(source);
    if (!client) throw std::runtime_error("cannot open " + calendar);
    return client;
  }
};

EdsClient* EdsClient::shared() {
  // The static initialiser runs once, so a null result from a missing or empty variable is kept
  // too: setting the variables later in the process has no effect.
  static EdsClient* const client = []() -> EdsClient* {
    const char* bus = std::getenv("TOLVE_TEST_EDS_BUS");
    const char* dir = std::getenv("TOLVE_TEST_EDS_DIR");
    if (!bus || !*bus || !dir || !*dir) return nullptr;
    // This process's GDBus uses the private bus too.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    auto state = std::make_unique<State>();
    state->bus = bus;
    state->dir = dir;
    State* s = state.get();
    std::promise<void> running;
    s->thread = std::thread([s, &running] {
      // Comes before the loop runs, so asynchronous calls started by a job deliver their callbacks
      // to this context.
      g_main_context_push_thread_default(s->context);
      running.set_value();
      g_main_loop_run(s->loop);
    });
    running.get_future().wait();
    GError* error = nullptr;
    // Created on the loop thread so that the registry is tied to the context that thread iterates.
    s->run([&] { s->registry = e_source_registry_new_sync(nullptr, &error); });
    check(s->registry != nullptr, error, "source registry");
    // Lives until the process ends, as its thread does.
    return new EdsClient(std::move(state));
  }();
  return client;
}

EdsClient::EdsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, not in the header, because destroying the unique_ptr needs the complete State
// type.
EdsClient::~EdsClient() = default;

std::string EdsClient::busAddress() const { return state_->bus; }
std::filesystem::path EdsClient::dir() const { return state_->dir; }

// The directory is named after the calendar's UID, except that "system-calendar" is stored under
// "system".
std::filesystem::path EdsClient::calendarFile(const std::string& calendar) const {
  return state_->dir / "data/evolution/calendar" / (calendar == "system-calendar" ? "system" : calendar) /
         "calendar.ics";
}

void EdsClient::createCalendar(const Source& wanted) {
  GError* error = nullptr;
  ESource* source = e_source_new_with_uid(wanted.uid.c_str(), nullptr, &error);
  check(source != nullptr, error, "new source");
  e_source_set_parent(source, wanted.parent.c_str());
  e_source_set_display_name(source, wanted.title.c_str());
  auto* calendar = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  e_source_backend_set_backend_name(calendar, wanted.backend.c_str());
  if (!wanted.color.empty()) e_source_selectable_set_color(E_SOURCE_SELECTABLE(calendar), wanted.color.c_str());
  // A CalDAV source holds its server twice: the WebDAV extension takes the whole URI, the
  // authentication extension only its host and port.
  if (!wanted.caldavUrl.empty()) {
    auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    GUri* uri = g_uri_parse(wanted.caldavUrl.c_str(), G_URI_FLAGS_NONE, nullptr);
    e_source_webdav_set_uri(webdav, uri);
    if (!wanted.email.empty()) e_source_webdav_set_email_address(webdav, wanted.email.c_str());
    g_uri_unref(uri);
    auto* auth = E_SOURCE_AUTHENTICATION(e_source_get_extension(source, E_SOURCE_EXTENSION_AUTHENTICATION));
    GUri* parsed = g_uri_parse(wanted.caldavUrl.c_str(), G_URI_FLAGS_NONE, nullptr);
    e_source_authentication_set_host(auth, g_uri_get_host(parsed));
    e_source_authentication_set_port(auth, static_cast<guint16>(g_uri_get_port(parsed)));
    g_uri_unref(parsed);
    auto* offline = E_SOURCE_OFFLINE(e_source_get_extension(source, E_SOURCE_EXTENSION_OFFLINE));
    e_source_offline_set_stay_synchronized(offline, FALSE);
  }
  // A one-element list on the stack, which therefore must not be passed to g_list_free.
  GList one{source, nullptr, nullptr};
  gboolean created = FALSE;
  state_->run([&] { created = e_source_registry_create_sources_sync(state_->registry, &one, nullptr, &error); });
  g_object_unref(source);
  check(created, error, "create source " + wanted.uid);
  // At most 250 rounds with 20 ms between them, so about 5 seconds before giving up. The lookup
  // returns a new reference, which is dropped at once as only its existence matters.
  for (int i = 0; i < 250; ++i) {
    if (ESource* found = e_source_registry_ref_source(state_->registry, wanted.uid.c_str())) {
      g_object_unref(found);
      return;
    }
    g_usleep(20'000);
  }
  throw std::runtime_error("source " + wanted.uid + " did not appear");
}

// Sets no backend extension, and unlike createCalendar returns without waiting for the registry to
// list the source.
void EdsClient::createAccount(const std::string& uid, const std::string& title) {
  GError* error = nullptr;
  ESource* source = e_source_new_with_uid(uid.c_str(), nullptr, &error);
  check(source != nullptr, error, "new source");
  e_source_set_display_name(source, title.c_str());
  GList one{source, nullptr, nullptr};
  gboolean created = FALSE;
  state_->run([&] { created = e_source_registry_create_sources_sync(state_->registry, &one, nullptr, &error); });
  g_object_unref(source);
  check(created, error, "create account " + uid);
}

// The address serves as both display name and identity address. A UID with the test's prefix lets
// removeSources take the identity away along with the calendars.
void EdsClient::createIdentity(const std::string& uid, const std::string& address) {
  GError* error = nullptr;
  ESource* source = e_source_new_with_uid(uid.c_str(), nullptr, &error);
  check(source != nullptr, error, "new source");
  e_source_set_display_name(source, address.c_str());
  auto* identity = E_SOURCE_MAIL_IDENTITY(e_source_get_extension(source, E_SOURCE_EXTENSION_MAIL_IDENTITY));
  e_source_mail_identity_set_address(identity, address.c_str());
  GList one{source, nullptr, nullptr};
  gboolean created = FALSE;
  state_->run([&] { created = e_source_registry_create_sources_sync(state_->registry, &one, nullptr, &error); });
  g_object_unref(source);
  check(created, error, "create identity " + uid);
}

// Tests call this before and after each case, so it also clears sources left by an earlier run. An
// empty prefix would match every source.
void EdsClient::removeSources(const std::string& prefix) {
  GList* sources = e_source_registry_list_sources(state_->registry, nullptr);
  for (GList* l = sources; l; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    if (std::string(e_source_get_uid(source)).rfind(prefix, 0) != 0) continue;
    GError* error = nullptr;
    state_->run([&] { e_source_remove_sync(source, nullptr, &error); });
    // One failed removal is dropped so that the remaining sources still get their turn.
    g_clear_error(&error);
  }
  g_list_free_full(sources, g_object_unref);
  // Waits up to about 5 seconds for the matching sources to leave the registry's list, then
  // returns without an error even if some remain.
  for (int i = 0; i < 250; ++i) {
    bool left = false;
    sources = e_source_registry_list_sources(state_->registry, nullptr);
    for (GList* l = sources; l; l = l->next)
      left = left || std::string(e_source_get_uid(E_SOURCE(l->data))).rfind(prefix, 0) == 0;
    g_list_free_full(sources, g_object_unref);
    if (!left) return;
    g_usleep(20'000);
  }
}

void EdsClient::add(const std::string& calendar, const std::string& ics) {
  ECalClient* client = state_->connect(calendar);
  // The wrapper gives the VEVENTs one common parent, whose children the loop below can walk.
  ICalComponent* parsed = i_cal_component_new_from_string(("BEGIN:VCALENDAR\r\n" + ics + "END:VCALENDAR\r\n").c_str());
  if (!parsed) throw std::runtime_error("unreadable test event");
  for (ICalComponent* c = i_cal_component_get_first_component(parsed, I_CAL_VEVENT_COMPONENT); c;
       c = i_cal_component_get_next_component(parsed, I_CAL_VEVENT_COMPONENT)) {
    GError* error = nullptr;
    // A RECURRENCE-ID marks an override. It is stored by modifying the existing series, so the
    // master must come earlier in the text.
    ICalProperty* rid = i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY);
    // Overrides join their series as another client adds them: one occurrence changed.
    const gboolean ok =
        rid ? e_cal_client_modify_object_sync(client, c, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE, nullptr, &error)
            : e_cal_client_create_object_sync(client, c, E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr, &error);
    if (rid) g_object_unref(rid);
    g_object_unref(c);
    check(ok, error, "store test event");
  }
  g_object_unref(parsed);
  g_object_unref(client);
}

ECalClient* EdsClient::connect(const std::string& calendar) { return state_->connect(calendar); }

void EdsClient::clear(const std::string& calendar) {
  ECalClient* client = state_->connect(calendar);
  GSList* objects = nullptr;
  GError* error = nullptr;
  check(e_cal_client_get_object_list_sync(client, "#t", &objects, nullptr, &error), error, "list " + calendar);
  for (GSList* l = objects; l; l = l->next) {
    const gchar* uid = i_cal_component_get_uid(I_CAL_COMPONENT(l->data));
    // Removing with MOD_ALL and no recurrence ID takes the whole series. An override listed with
    // its master shares the UID, so a later removal may find nothing, and its result is ignored.
    if (uid) e_cal_client_remove_object_sync(client, uid, nullptr, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                             nullptr);
  }
  g_slist_free_full(objects, g_object_unref);
  g_object_unref(client);
}

}  // namespace e2e
