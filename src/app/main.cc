// Makes the real objects, wires them together and runs the helper: the one place
// that knows which store, which output and which audio platform the logic uses.

#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

#include "app/modules.h"
#include "app/store_choice.h"
#include "audio/commands.h"
#include "calendar/commands.h"
#include "calendar/deferred_store.h"
#include "channel/loop.h"
#include "channel/output.h"
#include "platform/vdir/store/vdir_store.h"

int main() {
  using namespace tolve;
  // A host that closes its end must not kill a recording in progress.
  std::signal(SIGPIPE, SIG_IGN);

  // Every object below lives until the process ends: the request loop's thread exits
  // the process, and nothing is destroyed on the way (threads may still be running).
  static FdOutput out(STDOUT_FILENO);

  // The EDS store loads after "ready"; until then its access word comes from the
  // cheap checks that chose it, and a calendar command that comes first waits for it.
  const StoreKind kind = chooseStore();
  DeferredStore* eds = nullptr;
  CalendarStore* store = nullptr;
  if (kind == StoreKind::eds) {
    static DeferredStore deferred(
        [] { return edsReachable() ? AccessStatus::fullAccess : AccessStatus::notDetermined; });
    eds = &deferred;
    store = eds;
  } else {
    static VdirStore vdir(VdirStore::defaultRoot(), vdir::SettingsFiles::fromEnvironment());
    store = &vdir;
  }
  static CalendarCommands calendar(*store, out);
  calendar.announceChanges();

  // The audio platform loads after "ready" too; an audio command that comes first
  // waits for it. The recording slot starts empty.
  std::promise<AudioPlatform> loading;
  std::shared_future<AudioPlatform> platform = loading.get_future().share();
  static AudioCommands audio(out, [platform] { return platform.get(); });

  static RequestLoop loop(out, calendar, audio);
  std::thread([] {
    loop.readRequests(STDIN_FILENO);
    audio.finish();
    // Every file is closed and every reply written. _exit skips static destructors,
    // which would race the threads that are still running.
    ::_exit(0);
  }).detach();

  Json ready = Json::object();
  ready["event"] = "ready";
  ready["calendar"] = calendar.accessStatus();
  out.send(ready);
  if (eds) {
    Error error;
    CalendarStore* real = loadEdsStore(error);
    if (error.message.empty()) error = "The calendar store (Evolution Data Server) cannot be loaded.";
    eds->arrive(real, error);
  }
  loading.set_value(loadAudioModule());

  // The main thread has nothing left to do; the process ends from the loop's exit.
  for (;;) ::pause();
}
