#include "platform/vdir/files/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolve::vdir {

void readAhead(const std::filesystem::path& dirPath, const std::vector<std::string>& names, size_t maxBytes,
               const std::function<void(const std::string& name, std::optional<FileRead> read)>& take,
               const std::function<void(FileRead& read)>& prepare) {
  if (names.empty()) return;
  const int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  constexpr size_t kBatch = 64;
  using Batch = std::vector<std::pair<const std::string*, std::optional<FileRead>>>;
  auto readBatch = [dir, &names, maxBytes, &prepare](size_t at) {
    const size_t end = std::min(names.size(), at + kBatch);
    std::vector<int> fds;
    for (size_t i = at; i < end; ++i) {
      fds.push_back(openForReading(dir, names[i]));
      if (fds.back() >= 0) ::posix_fadvise(fds.back(), 0, 0, POSIX_FADV_WILLNEED);
    }
    Batch batch;
    for (size_t i = at; i < end; ++i) {
      const int fd = fds[i - at];
      if (fd < 0) continue;
      batch.emplace_back(&names[i], readOpenFile(fd, maxBytes));
      ::close(fd);
      if (std::optional<FileRead>& read = batch.back().second; read && prepare) {
        try {
          prepare(*read);
        } catch (...) {
          // The parser's thread does the work instead.
        }
      }
    }
    return batch;
  };
  auto hand = [&](Batch& batch) {
    for (auto& [name, read] : batch) take(*name, std::move(read));
  };
  auto readInline = [&] {
    for (size_t at = 0; at < names.size(); at += kBatch) {
      Batch batch = readBatch(at);
      hand(batch);
    }
    ::close(dir);
  };
  if (names.size() <= kBatch) return readInline();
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
      for (size_t at = 0; at < names.size(); at += kBatch) {
        {
          std::unique_lock<std::mutex> hold(queueLock);
          queueChanged.wait(hold, [&] { return stop || ready.size() < kAhead; });
          if (stop) return;
        }
        Batch batch = readBatch(at);
        {
          std::lock_guard<std::mutex> hold(queueLock);
          ready.push_back(std::move(batch));
        }
        queueChanged.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return readInline();  // no thread to be had: read as the parser goes
  }
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> hold(queueLock);
      stop = true;
    }
    queueChanged.notify_all();
    reader.join();
    ::close(dir);
  };
  try {
    for (size_t at = 0; at < names.size(); at += kBatch) {
      Batch batch;
      {
        std::unique_lock<std::mutex> hold(queueLock);
        queueChanged.wait(hold, [&] { return !ready.empty(); });
        batch = std::move(ready.front());
        ready.pop_front();
      }
      queueChanged.notify_all();
      hand(batch);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace tolve::vdir
