// Wires the real platform objects together and runs the helper.

#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

#include "audio/commands.h"
#include "calendar/commands.h"
#include "calendar/deferred_store.h"
#include "channel/loop.h"
#include "channel/output.h"
#include "channel/store_choice.h"
#include "platform/audio/module.h"
#include "platform/eds/module.h"
#include "platform/vdir/store/vdir_store.h"

int main() {
  using namespace tolve;
  // A host that closes its end must not kill a recording in progress.
  std::signal(SIGPIPE, SIG_IGN);

  // outLock exists from static initialisation on. The EDS store loads after
  // "ready"; until then its access word comes from the cheap checks that chose it,
  // and a calendar command that comes first waits for it.
  const StoreKind kind = chooseStore();
  DeferredStore* eds = nullptr;
  if (kind == StoreKind::eds) {
    static DeferredStore deferred(
        [] { return edsReachable() ? AccessStatus::fullAccess : AccessStatus::notDetermined; });
    eds = &deferred;
    store = eds;
  } else {
    static VdirStore vdir(VdirStore::defaultRoot(), vdir::SettingsFiles::fromEnvironment());
    store = &vdir;
  }
  announceChanges();
  // The audio platform loads after "ready" too; an audio command that comes first
  // waits for it. The recording slot starts empty.
  std::promise<AudioPlatform> loading;
  std::shared_future<AudioPlatform> audio = loading.get_future().share();
  useAudioPlatform([audio] { return audio.get(); });
  std::thread(requestLoop).detach();

  Json ready = Json::object();
  ready["event"] = "ready";
  ready["calendar"] = accessStatus();
  send(ready);
  if (eds) {
    std::string error;
    CalendarStore* real = loadEdsStore(error);
    eds->arrive(real, error.empty() ? "The calendar store (Evolution Data Server) cannot be loaded." : error);
  }
  loading.set_value(loadAudioModule());

  // The main thread has nothing left to do; the process ends from the loop's exit.
  for (;;) ::pause();
}
