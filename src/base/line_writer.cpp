/*
 * Moves lines from push() to a descriptor through a queue guarded by one mutex. run() takes one
 * entry at a time and writes it with the lock released, so a blocked descriptor does not block
 * push(). One condition variable serves both the writer waiting for work and flush() waiting for
 * an idle writer.
 */
#include "base/line_writer.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string_view>
#include <thread>

#include "base/file_io.hpp"
#include "base/mutex.hpp"

namespace quillmap {
namespace {

// A line, or (dropped > 0) the place where that many lines were dropped.
struct Entry {
  std::string line;
  std::uint64_t dropped = 0;
};

}  // namespace

// Shared by the LineWriter and its detached thread, so it stays alive until both have let go.
struct LineWriter::State {
  State(int fd, std::size_t capacity, std::function<std::string(std::uint64_t)> drop_line)
      : fd(fd), capacity(capacity), drop_line(std::move(drop_line)) {}

  const int fd;
  const std::size_t capacity;
  const std::function<std::string(std::uint64_t)> drop_line;
  std::atomic<std::uint64_t> dropped{0};

  Mutex mutex;
  CondVar changed;
  std::deque<Entry> queue GUARDED_BY(mutex);
  std::size_t queued_bytes GUARDED_BY(mutex) = 0;  // of the queue and the line being written
  // True from taking an entry until its write ends, so flush() does not mistake an empty queue for
  // finished work.
  bool writing GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;

  void run() {
    for (;;) {
      Entry entry;
      {
        MutexLock lock(mutex);
        while (queue.empty() && !stopping) changed.wait(mutex);
        // Stopping takes effect once the queue is empty, so waiting entries are still written.
        if (queue.empty()) return;
        entry = std::move(queue.front());
        queue.pop_front();
        writing = true;
      }
      (void)write_all(fd, entry.dropped > 0 ? drop_line(entry.dropped) : entry.line);
      MutexLock lock(mutex);
      queued_bytes -= entry.line.size();
      writing = false;
      if (queue.empty()) changed.notify_all();
    }
  }
};

LineWriter::LineWriter(int fd, std::size_t capacity_bytes,
                       std::function<std::string(std::uint64_t n)> drop_line)
    : state_(std::make_shared<State>(fd, capacity_bytes, std::move(drop_line))) {
  std::thread([state = state_] { state->run(); }).detach();
}

LineWriter::~LineWriter() {
  flush(std::chrono::seconds(1));
  MutexLock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

void LineWriter::push(std::string line) {
  State& s = *state_;
  MutexLock lock(s.mutex);
  if (s.queued_bytes + line.size() > s.capacity) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    // Consecutive drops share one marker, so a long run of them adds one entry: with capacity 100
    // and 90 bytes queued, lines of 20 and 30 bytes give one marker with dropped = 2.
    if (!s.queue.empty() && s.queue.back().dropped > 0) {
      ++s.queue.back().dropped;
    } else {
      s.queue.push_back(Entry{{}, 1});
    }
    return;
  }
  s.queued_bytes += line.size();
  s.queue.push_back(Entry{std::move(line), 0});
  // A flush() caller may be waiting on the same variable, and a single wake-up could go to it
  // instead of the writer.
  s.changed.notify_all();
}

std::uint64_t LineWriter::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

bool LineWriter::flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(s.mutex);
  // Lines pushed during the wait extend it, as the queue has to be empty.
  while (!s.queue.empty() || s.writing) {
    if (!s.changed.wait_until(s.mutex, deadline)) return s.queue.empty() && !s.writing;
  }
  return true;
}

}  // namespace quillmap
