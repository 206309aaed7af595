#pragma once

// The small text files beside a calendar's or an account's .ics files ("displayname",
// "color", "type", "email").

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolve::vdir {

// A metadata file's text, surrounding white space trimmed; none when it cannot be read.
std::optional<std::string> readMetadata(const std::filesystem::path& file);

// One address per line, trimmed, blank lines dropped, case-folded.
std::vector<std::string> readEmails(const std::filesystem::path& file);

}  // namespace tolve::vdir
