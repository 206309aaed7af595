#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tolve::vdir {

// One file of a change set.
struct FileChange {
  std::filesystem::path path;
  std::optional<std::string> bytes;     // the new contents; none: remove the file
  std::optional<std::string> expected;  // what it must still hold; none: it must not exist yet
};

// Applies every change or none. Each new content goes to a hidden temporary file in
// its file's directory, is flushed with fsync and renamed into place; a reader never
// sees a half-written file. A change lands only while its file still holds
// `expected` (checked against the very file it replaces, so an outside edit made up
// to that moment is never overwritten unseen); otherwise every change is undone and
// the result is an error of kind conflict (an outside program changed a file, or took
// the name: nothing was changed, and the caller may read again and retry). Any other
// error is the system's, with its text.
//
// More than one change is committed through a journal in `journalDir` (the folder of
// one of the files, so that it exists and is the user's): after a crash at any point,
// recoverWrites() on the next start completes the set or finds that it never began.
// A change whose path is a symbolic link writes through to the file it points to (a
// removal removes the link).
//
// While it runs, a commit holds a shared lock (flock) on `journalDir` and on every
// folder it writes in, so that another process's recoverWrites() leaves its journal
// and temporary files alone (two helpers may serve one store: a desktop host's and a
// command line's).
std::optional<Error> commitChanges(const std::filesystem::path& journalDir, const std::vector<FileChange>& changes);

// Completes every change set whose journal in one of `dirs` survived a crash, then
// removes the temporary files that killed commits left in them. A folder that a live
// commit holds (see above) is passed by; when one is, no temporary file is removed
// anywhere, since a journal there may still need the temporaries it names.
// REQUIRES: no commitChanges() of this process runs meanwhile.
void recoverWrites(const std::vector<std::filesystem::path>& dirs);

// True for the names of the temporary and journal files above.
bool isWriteLeftover(const std::string& name);

}  // namespace tolve::vdir
