#pragma once
// Pseudo consoles: an interactive program attached to a console of a given size, whose output is
// read and whose input is written by the program, as a terminal window would.
//
// The parts, and who may use them from which thread:
// - `PtyMaster`, the console itself: resize it; take its output reader and input writer. Releasing
//   it closes the console: a reader taken from it sees the end of the output at once, and the
//   programs attached to it lose their console.
// - `PtySlave`, the side a program is attached to: `spawn` starts one program on it, once. It is
//   released right after the spawn, so that the output ends when the program and whatever it
//   started have let go of the console.
// - `PtyReader` and `PtyWriter`: a blocking output source (one thread reads it) and an input sink.
// - `PtyChild`, the started program: `kill` and `wait` may be called from any threads at the same
//   time; a kill after the wait has collected the exit touches nothing (the process id may then
//   name another process).
//
// Ways the output ends: the read answers 0 (every program let go of the console, or the console
// was released) or fails.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace quarvo::platform {

struct PtySize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

class PtyChild {
 public:
  virtual ~PtyChild() = default;
  virtual int pid() const = 0;
  // The mark of its tree (platform/child_process.hpp), which it and everything it starts carry:
  // for the crash record, so that a later run finds what a killed one left of the session.
  virtual const std::string& mark() const = 0;
  // Ends the program and everything attached to its console with it. Never blocks.
  virtual Status kill() = 0;
  // Blocks until the program has ended; answers its exit code, or 128 plus the number of the
  // signal that ended it. Collected once: a second call answers the same code.
  virtual Result<int> wait() = 0;
};

class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Blocks until output arrives; answers the number of bytes read, 0 at the end of the output.
  virtual Result<size_t> read(std::span<char> buffer) = 0;
};

class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  // Writes every byte (blocking while the console's input is full).
  virtual Status write_all(std::span<const char> bytes) = 0;
  virtual Status flush() = 0;
};

class PtySlave {
 public:
  virtual ~PtySlave() = default;
  // Starts the command with the console as its standard input, output and error and as its
  // controlling terminal, in a session of its own, in `command.cwd`, with exactly `command.env`
  // (our own environment when none) but for the mark of a tree of its own, and no other
  // descriptor of ours. `command.program` is a path
  // (find it on PATH before). The error is the operating system's text of the step that failed,
  // in the program too (a working folder that doesn't exist fails here).
  virtual Result<std::unique_ptr<PtyChild>> spawn(const Command& command) = 0;
};

class PtyMaster {
 public:
  virtual ~PtyMaster() = default;
  virtual Status resize(PtySize size) = 0;
  // A reader of the console's output of its own; ends when this master is released.
  virtual Result<std::unique_ptr<PtyReader>> clone_reader() = 0;
  // The console's input; taken once.
  virtual Result<std::unique_ptr<PtyWriter>> take_writer() = 0;
};

struct PtyPair {
  std::unique_ptr<PtyMaster> master;
  std::unique_ptr<PtySlave> slave;
};

// Opens a console of the given size (taken as it is).
Result<PtyPair> open_pty(PtySize size);

}  // namespace quarvo::platform
