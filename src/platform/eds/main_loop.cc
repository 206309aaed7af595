/*
 * Runs queued closures on one thread that iterates a private GMainContext. Each job becomes a
 * heap-allocated Job owned by a one-shot GSource, whose destroy notify frees it whether it ran or
 * was dropped with the context. The destructor's quit request travels through the same queue
 * before the join.
 */
#include "platform/eds/main_loop.h"

#include <pthread.h>

#include <future>

namespace tolve::eds {

namespace {

struct Job {
  std::function<void()> work;
};

gboolean runJob(gpointer data) {
  static_cast<Job*>(data)->work();
  return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

MainLoop::MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> running;
  thread_ = std::thread([this, &running] {
    ::pthread_setname_np(::pthread_self(), "eds");
    // Comes before set_value, so the context is already the thread's default when the constructor
    // returns.
    g_main_context_push_thread_default(context_);
    running.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  running.get_future().wait();
}

MainLoop::~MainLoop() {
  post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainLoop::post(std::function<void()> job) { postAfter(0, std::move(job)); }

void MainLoop::postAfter(unsigned delayMs, std::function<void()> job) {
  GSource* source = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
  // Idle sources start at a lower priority; here they compete equally with the context's other
  // default-priority sources.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runJob, new Job{std::move(job)}, dropJob);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void MainLoop::run(std::function<void()> job) {
  std::promise<void> done;
  post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tolve::eds
