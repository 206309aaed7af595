/*
 * Reads small text files beside a store, either as one trimmed value or as a list of case-folded
 * lines.
 */
#include "platform/vdir/files/file_metadata.h"

#include "platform/vdir/files/file_read.h"
#include "records/case_map.h"
#include "records/trimmed.h"

namespace tolve::vdir {

std::optional<std::string> readMetadata(const std::filesystem::path& file) {
  std::optional<std::string> text = readFile(file, 64 * 1024);
  if (!text) return std::nullopt;
  return trimmed(std::move(*text));
}

std::vector<std::string> readEmails(const std::filesystem::path& file) {
  std::vector<std::string> emails;
  std::optional<std::string> text = readFile(file, 64 * 1024);
  if (!text) return emails;
  size_t at = 0;
  // With "a\nb" the last line ends at size 3, so `at` becomes 4 and the loop stops; blank lines
  // are dropped, duplicates kept.
  while (at <= text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = trimmed(text->substr(at, end - at));
    if (!line.empty()) emails.push_back(caseFolded(line));
    at = end + 1;
  }
  return emails;
}

}  // namespace tolve::vdir
