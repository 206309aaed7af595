/*
 * Lists one directory level by kind, applying the same hidden-name test that the .ics check uses.
 */
#include "platform/vdir/files/file_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace tolve::vdir {

bool isHidden(const std::string& name) { return name.empty() || name[0] == '.'; }

bool isIcsName(const std::string& name) {
  // The match is case-sensitive: "a.ics" passes, "a.ICS" and a bare ".ics" do not.
  return !isHidden(name) && name.size() > 4 && name.compare(name.size() - 4, 4, ".ics") == 0;
}

std::vector<std::string> listNames(const std::filesystem::path& dir, bool directories) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (isHidden(name)) continue;
    bool isDir = entry->d_type == DT_DIR;
    bool isReg = entry->d_type == DT_REG;
    // Some file systems report no type, and a link's target decides its kind; stat follows it, so
    // a dangling link is skipped.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      if (::stat((dir / name).c_str(), &st) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
      isReg = S_ISREG(st.st_mode);
    }
    if (directories ? isDir : isReg) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolve::vdir
