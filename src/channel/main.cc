// Wires the real platform objects together and runs the helper.

#include <csignal>
#include <thread>
#include <unistd.h>

#include "audio/commands.h"
#include "calendar/commands.h"
#include "channel/loop.h"
#include "channel/output.h"
#include "platform/pulse/pulse_capture_service.h"
#include "platform/soxr/soxr_converter.h"
#include "platform/vdir/vdir_store.h"

int main() {
  using namespace tolve;
  // A host that closes its end must not kill a recording in progress.
  std::signal(SIGPIPE, SIG_IGN);

  // outLock exists from static initialisation on.
  static VdirStore vdir(VdirStore::defaultRoot());
  store = &vdir;
  announceChanges();
  static PulseCaptureService pulse;
  static SoxrConverterFactory soxr;
  useAudioPlatform(pulse, soxr);  // the recording slot starts empty
  std::thread(requestLoop).detach();

  Json ready = Json::object();
  ready["event"] = "ready";
  ready["calendar"] = accessStatus();
  send(ready);

  // The main thread has nothing left to do; the process ends from the loop's exit.
  for (;;) ::pause();
}
