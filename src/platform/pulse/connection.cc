#include "platform/pulse/connection.h"

#include <utility>

namespace tolve {

Error pulseError(int code) { return Error{"pulse", code, pa_strerror(code)}; }

Error timeoutError() {
  return Error{"pulse", PA_ERR_TIMEOUT, "the sound server did not answer in time"};
}

Connection::Connection(const char* threadName, const std::string& server,
                       std::function<void()> lost)
    : server_(server), lost_(std::move(lost)), loop_(threadName) {
  if (loop_.api()) context_ = pa_context_new(loop_.api(), "tolve");
}

Connection::~Connection() {
  if (!context_) return;
  {
    LoopLock hold(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  loop_.stop();
  pa_context_unref(context_);
}

bool Connection::connect(std::chrono::milliseconds timeout, Error& error) {
  if (!context_ || !loop_.start()) {
    error = pulseError(PA_ERR_INTERNAL);
    return false;
  }
  LoopLock hold(loop_);
  pa_context_set_state_callback(context_, &Connection::onState, this);
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = lastError();
    return false;
  }
  auto settled = [&] {
    pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!waitFor(settled, timeout)) {
    error = timeoutError();
    return false;
  }
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    error = lastError();
    return false;
  }
  return true;
}

void Connection::onState(pa_context* context, void* data) {
  auto* self = static_cast<Connection*>(data);
  self->loop_.signal();
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->lost_) self->lost_();
}

}  // namespace tolve
