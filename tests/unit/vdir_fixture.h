#pragma once

// Real vdir trees in temporary directories for the store's tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vdir/store/vdir_store.h"

namespace vdirtest {

namespace fs = std::filesystem;

// A fresh store root under a temporary directory, removed afterwards.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/vdir_test_XXXXXX";
    base_ = fs::path(::mkdtemp(pattern));
    root_ = base_ / "calendars";
    fs::create_directories(root_);
  }
  ~Tree() {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& calendar) const { return root_ / calendar; }

  // Creates "<account>/<calendar>" (and its account) with optional metadata files.
  fs::path calendar(const std::string& id, const std::string& displayname = "") {
    fs::create_directories(root_ / id);
    if (!displayname.empty()) write(id + "/displayname", displayname + "\n");
    return root_ / id;
  }

  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  // Writes one .ics file; `body` is wrapped in a VCALENDAR unless it has one.
  void ics(const std::string& calendar, const std::string& file, const std::string& body) {
    write(calendar + "/" + file, wrap(body));
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Names of every entry of a calendar directory, hidden ones included.
  std::vector<std::string> entries(const std::string& calendar) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / calendar)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string wrap(const std::string& body) {
    if (body.rfind("BEGIN:VCALENDAR", 0) == 0) return body;
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n" + body +
           "END:VCALENDAR\r\n";
  }

 private:
  fs::path base_;
  fs::path root_;
};

// A VEVENT with the given UID and extra lines (each without line end).
inline std::string vevent(const std::string& uid, const std::vector<std::string>& lines) {
  std::string out = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out + "END:VEVENT\r\n";
}

// Seconds since the epoch of a UTC text "YYYYMMDDTHHMMSS".
inline double utc(const std::string& text) {
  struct tm tm {};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(6, 2));
  if (text.size() >= 15) {
    tm.tm_hour = std::stoi(text.substr(9, 2));
    tm.tm_min = std::stoi(text.substr(11, 2));
    tm.tm_sec = std::stoi(text.substr(13, 2));
  }
  return static_cast<double>(timegm(&tm));
}

// The UTC text of an instant, for readable failures.
inline std::string text(double instant) {
  time_t t = static_cast<time_t>(instant);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Sets TZ for the scope and restores it.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::vector<std::string> starts(const std::vector<tolve::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text(*e.start));
  return out;
}

}  // namespace vdirtest
