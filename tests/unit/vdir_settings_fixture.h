/*
 * Builds a throwaway home folder under /tmp for each object and deletes it again on destruction.
 * Tests write calendars and configuration into it, then pass the result of files() to the settings
 * code, so that lookups stay below this home. The path accessors and the writers share the same
 * layout.
 */
#pragma once

// A private home holding vdir folders and khal's and vdirsyncer's settings files, for
// the store's settings tests. Nothing here reads or writes the real user's files.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/vdir/settings/vdir_settings.h"
#include "unit/vdir_fixture.h"

namespace vdirtest {

class Home {
 public:
  Home() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vdir_home_XXXXXX";
    base_ = fs::path(::mkdtemp(pattern));
    home_ = base_ / "home";
    fs::create_directories(root());
  }
  ~Home() {
    std::error_code ec;
    // Restores owner permissions that a test took away, since remove_all cannot empty a folder it
    // may not open. The error codes keep the destructor from throwing.
    for (const auto& entry : fs::recursive_directory_iterator(base_, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  // A copy would delete the same folder a second time.
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& home() const { return home_; }
  fs::path root() const { return home_ / ".local/share/calendars"; }
  fs::path khalConfig() const { return home_ / ".config/khal/config"; }
  fs::path vdirsyncerConfig() const { return home_ / ".config/vdirsyncer/config"; }

  tolve::vdir::SettingsFiles files() const {
    tolve::vdir::SettingsFiles files;
    files.khal = khalConfig();
    files.vdirsyncer = {home_ / ".vdirsyncer/config", vdirsyncerConfig()};
    files.home = home_;
    return files;
  }

  // Writes a file below the home, creating its folders.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((home_ / relative).parent_path());
    std::ofstream(home_ / relative, std::ios::binary) << text;
  }
  fs::path folder(const std::string& relative) const {
    fs::create_directories(home_ / relative);
    return home_ / relative;
  }
  void ics(const std::string& folder, const std::string& file, const std::string& body) const {
    write(folder + "/" + file, Tree::wrap(body));
  }
  void khal(const std::string& text) const { write(".config/khal/config", text); }
  void vdirsyncer(const std::string& text) const { write(".config/vdirsyncer/config", text); }

 private:
  fs::path base_;
  fs::path home_;
};

}  // namespace vdirtest
