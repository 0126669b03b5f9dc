// Writes lines to a file descriptor from a thread of its own, so that a reader
// that stops taking them (a full pipe, a stuck journal) never holds up the
// threads that write them. Lines wait in a bounded buffer; when it is full a
// line is dropped and counted, never waited for, and where lines were dropped
// the writer puts one line saying how many (made by drop_line) once it gets
// there, that is once writing works again. Lines keep their order.
//
//   LineWriter writer(STDOUT_FILENO, 256 * 1024, [](std::uint64_t n) { return ...; });
//   writer.push(std::move(line));     // any thread; never waits for the descriptor
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillmap {

class LineWriter {
 public:
  // Starts the writing thread. capacity_bytes bounds the lines waiting (a line
  // longer than that alone is dropped). drop_line makes the line that stands
  // for n dropped ones; it runs on the writing thread.
  LineWriter(int fd, std::size_t capacity_bytes,
             std::function<std::string(std::uint64_t n)> drop_line);
  // Writes what waits, for at most a second, then leaves the thread to finish
  // (or to stay blocked on a reader that never comes back) with the process.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues the line, or drops it when the buffer is full.
  void push(std::string line);

  // Lines dropped since the start.
  std::uint64_t dropped() const;

  // Waits until every line pushed so far is written, at most timeout; true when
  // they all were.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmap
