/*
 * Compares and normalises paths by their components; symbolic links are not resolved.
 */
#include "platform/vdir/files/file_paths.h"

#include <algorithm>

namespace tolve::vdir {

std::filesystem::path normalDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(dir, ec);
  if (ec) out = dir;
  out = out.lexically_normal();
  // "/a/b/" ends in an empty filename, so its parent "/a/b" drops the separator; "/" stays whole.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

}  // namespace tolve::vdir
