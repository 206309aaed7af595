#include "platform/vdir/files/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace tolve::vdir {

namespace {

using Take = std::function<void(const std::string& name, std::optional<FileRead> read)>;
using Prepare = std::function<void(FileRead& read)>;
using Batch = std::vector<std::pair<const std::string*, std::optional<FileRead>>>;

constexpr size_t kBatch = 64;

// What one readAhead call reads; the reader thread and the parser's only share it to read.
struct Job {
  int dir;
  const std::vector<std::string>& names;
  size_t maxBytes;
  const Prepare& prepare;
};

void prepareRead(const Job& job, std::optional<FileRead>& read) {
  if (!read || !job.prepare) return;
  try {
    job.prepare(*read);
  } catch (const std::bad_alloc&) {
    // The parser's thread does the work instead.
  }
}

// The batch of names from `at`: all opened and announced to the kernel before the first is read.
Batch readBatch(const Job& job, size_t at) {
  const size_t end = std::min(job.names.size(), at + kBatch);
  std::vector<UniqueFd> fds;
  fds.reserve(end - at);
  for (size_t i = at; i < end; ++i) {
    fds.emplace_back(openForReading(job.dir, job.names[i]));
    if (fds.back().get() >= 0) ::posix_fadvise(fds.back().get(), 0, 0, POSIX_FADV_WILLNEED);
  }
  Batch batch;
  for (size_t i = at; i < end; ++i) {
    UniqueFd& fd = fds[i - at];
    if (!fd) continue;
    batch.emplace_back(&job.names[i], readOpenFile(fd.get(), job.maxBytes));
    fd.reset();
    prepareRead(job, batch.back().second);
  }
  return batch;
}

void hand(Batch& batch, const Take& take) {
  for (auto& [name, read] : batch) take(*name, std::move(read));
}

void readInline(const Job& job, const Take& take) {
  for (size_t at = 0; at < job.names.size(); at += kBatch) {
    Batch batch = readBatch(job, at);
    hand(batch, take);
  }
}

// Reads on a thread of its own while `take` works on what it read; false, with nothing
// read, when no thread is to be had. Returns, or throws what `take` threw, only once
// the reader has stopped.
bool readOnAThread(const Job& job, const Take& take) {
  // The reader runs a few batches ahead at most; the parser waits only when it has
  // caught up.
  constexpr size_t kAhead = 8;
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<Batch> ready;  // guarded by queueLock
  bool stop = false;        // guarded by queueLock: the parser gave up (an exception)
  std::thread reader;
  try {
    reader = std::thread([&] {
      for (size_t at = 0; at < job.names.size(); at += kBatch) {
        {
          std::unique_lock<std::mutex> hold(queueLock);
          queueChanged.wait(hold, [&] { return stop || ready.size() < kAhead; });
          if (stop) return;
        }
        Batch batch = readBatch(job, at);
        {
          std::lock_guard<std::mutex> hold(queueLock);
          ready.push_back(std::move(batch));
        }
        queueChanged.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  // The reader stops and is joined on every way out, a `take` that throws included.
  struct Finish {
    std::mutex& queueLock;
    std::condition_variable& queueChanged;
    bool& stop;
    std::thread& reader;
    ~Finish() {
      {
        std::lock_guard<std::mutex> hold(queueLock);
        stop = true;
      }
      queueChanged.notify_all();
      reader.join();
    }
  } finish{queueLock, queueChanged, stop, reader};
  for (size_t at = 0; at < job.names.size(); at += kBatch) {
    Batch batch;
    {
      std::unique_lock<std::mutex> hold(queueLock);
      queueChanged.wait(hold, [&] { return !ready.empty(); });
      batch = std::move(ready.front());
      ready.pop_front();
    }
    queueChanged.notify_all();
    hand(batch, take);
  }
  return true;
}

}  // namespace

void readAhead(const std::filesystem::path& dirPath, const std::vector<std::string>& names, size_t maxBytes,
               const Take& take, const Prepare& prepare) {
  if (names.empty()) return;
  // Held to the end on every way out, a `take` that throws included.
  const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const Job job{dir.get(), names, maxBytes, prepare};
  if (names.size() <= kBatch || !readOnAThread(job, take)) readInline(job, take);
}

}  // namespace tolve::vdir
