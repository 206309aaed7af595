#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vdir/files/file_read.h"

namespace tolve::vdir {

// Reads the files `names` of `dir` (each up to `maxBytes`) and hands each to `take` on
// the calling thread, in order; a name that cannot be opened is left out, one that is
// not a regular file comes as none. Files are read in batches that the kernel is told
// of first, so that a disk with a cold cache fetches them together rather than one
// seek at a time. With many files one reader thread runs a few batches ahead, so that
// the disk and `take` (the parser) work at the same time; the reader touches nothing
// but the files. `take` may throw: the reader stops and the exception goes on.
// `prepare`, when given, works on each read first, on the reader thread when there is
// one, so that the parser's thread has less left to do; it must touch nothing but the
// read. A read it throws on goes to `take` as it was.
void readAhead(const std::filesystem::path& dir, const std::vector<std::string>& names, size_t maxBytes,
               const std::function<void(const std::string& name, std::optional<FileRead> read)>& take,
               const std::function<void(FileRead& read)>& prepare = {});

}  // namespace tolve::vdir
