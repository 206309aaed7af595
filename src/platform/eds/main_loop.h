#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace tolve::eds {

// A thread, named "eds", that iterates its own GMainContext until destruction. EDS
// delivers the signals of its objects (registry, clients, views) and the completions
// of its asynchronous calls only through an iterated context, the one that was the
// thread's default when the object was made: such objects are made here.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();  // quits the loop and joins the thread; posted jobs not yet run are dropped
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs `job` on the loop's thread, soon; returns at once. Any thread.
  void post(std::function<void()> job);
  // Runs `job` on the loop's thread after `delayMs`; returns at once. Any thread.
  void postAfter(unsigned delayMs, std::function<void()> job);
  // Runs `job` on the loop's thread and waits for it.
  // REQUIRES: not called on the loop's thread.
  void run(std::function<void()> job);

  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tolve::eds
