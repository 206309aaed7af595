#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

#include "error.h"

namespace tolve::eds {

// One reference to a GObject, dropped on destruction.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static Ref adopt(T* object) {
    Ref r;
    r.object_ = object;
    return r;
  }
  // Adds a reference of its own (for "transfer none" results).
  static Ref share(T* object) { return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  Ref(const Ref& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A GError, freed on destruction; `out()` for the library's GError** argument. Not
// an error of the helper's: failure() makes that of it, the one place this layer does.
class GlibError {
 public:
  GlibError() = default;
  GlibError(const GlibError&) = delete;
  GlibError& operator=(const GlibError&) = delete;
  ~GlibError() { g_clear_error(&error_); }
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  std::string message(const char* fallback) const {
    return error_ && error_->message && *error_->message ? error_->message : fallback;
  }
  // The helper's error for it: the library's message (`fallback` when it gave none).
  tolve::Error failure(const char* fallback) const {
    return tolve::Error(error_ ? g_quark_to_string(error_->domain) : "eds", error_ ? error_->code : 0,
                        message(fallback));
  }

 private:
  GError* error_ = nullptr;
};

// A string the library allocated with g_malloc, taken into a std::string and freed.
inline std::string taken(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace tolve::eds
