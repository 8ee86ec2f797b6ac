// The tool's input and output files: a path, or `-` for the console's stream.
//
// An output to a regular file (new or existing) is written under a temporary
// name in the same folder and renamed over the target by commit(), so the
// target is never truncated or half-written: a run that fails before anything
// was committed, or that is killed, leaves an existing file as it was (an
// interrupted or terminated run also removes its temporary `.NAME.XXXXXX`;
// only SIGKILL leaves it behind). Other targets (a device, a named pipe) are
// written in place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "messages.h"

namespace lark::cli {

class InputFile {
 public:
  InputFile(const std::string& path, std::FILE* console_in, Messages& messages);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens the input; false (reported) if it cannot be read: missing,
  // unreadable, a directory.
  bool open();
  [[nodiscard]] std::FILE* file() const { return f_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // "stdin" or the path, for messages.
  [[nodiscard]] const std::string& name() const { return name_; }
  // A regular file: its size is known and it can be sought in.
  [[nodiscard]] bool is_regular() const { return regular_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // The first bytes of the input (up to n), read without consuming them:
  // only before the first read().
  std::size_t peek(unsigned char* dst, std::size_t n);
  // The same for the start of an input that must not be empty: 0 (reported)
  // when it is, or cannot be read.
  std::size_t peek_start(unsigned char* dst, std::size_t n);
  // Reads up to n bytes; fewer only at the end or on an error (see error()).
  std::size_t read(void* dst, std::size_t n);
  // Reads what is at hand, at most n bytes, waiting only if nothing is: 0 at
  // the end or on an error.
  std::size_t read_some(void* dst, std::size_t n);
  [[nodiscard]] int fd() const { return fd_; }
  // The offset of the next byte read(), from where the input started.
  [[nodiscard]] std::uint64_t position() const { return position_; }
  // Moves to `offset`: anywhere in a regular file; in a pipe anywhere ahead,
  // and back only into what was read while keep_history() was on.
  bool seek(std::uint64_t offset);
  // Copies the rest of a pipe into an unnamed temporary file and reads on from
  // there, as a regular file (for formats that must seek); false (reported) on
  // failure.
  bool spool();
  // While on (the default), a pipe's bytes stay available for seeking back;
  // turn off once a header has been parsed, so a long stream is not held.
  void keep_history(bool on);
  // True once a read failed (not merely ended); errno_value() tells why.
  [[nodiscard]] bool error() const;
  [[nodiscard]] int errno_value() const { return errno_; }

 private:
  std::string path_;
  std::string name_;
  std::FILE* console_in_;
  Messages& messages_;
  std::FILE* f_ = nullptr;
  int fd_ = -1;  // read directly: no stdio buffer between the data and poll()
  bool owned_ = false;
  bool regular_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t base_ = 0;  // where a regular stdin stood when handed over
  // A pipe's bytes from offset history_start_ on, while keeping them.
  std::vector<unsigned char> history_;
  std::uint64_t history_start_ = 0;
  bool keep_ = true;
  bool ended_ = false;  // the underlying stream has given its last byte
  int errno_ = 0;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of outputs still
// being written before the process ends, so an interrupted run leaves nothing
// behind. For the programs' main(); tests running the tool in-process do
// without.
void remove_temporaries_on_signals();

class OutputFile {
 public:
  OutputFile(const std::string& path, std::FILE* console_out, Messages& messages);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a temporary that was not committed.
  ~OutputFile();

  // Opens the output on first use; false (reported once) if it cannot be.
  bool open();
  [[nodiscard]] bool is_open() const { return f_ != nullptr; }
  [[nodiscard]] std::FILE* file() const { return f_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // The output goes to a pipe, socket or terminal: whoever reads it wants each
  // frame as soon as it is made.
  [[nodiscard]] bool is_live() const { return live_; }
  // The output can be sought in (a header can be completed at the end).
  [[nodiscard]] bool is_seekable() const { return seekable_; }

  // Writes n bytes; false once anything failed (reported the first time only).
  bool write(const void* src, std::size_t n);
  // Hands buffered bytes to the system (after each frame on a live output).
  bool flush();
  // Reports a failure of the caller's own writes on file() (once); false.
  bool fail(int error_number);
  // The same with the reason in words.
  bool fail(const char* why);
  [[nodiscard]] bool failed() const { return failed_; }
  // Bytes written.
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // Counts bytes the caller wrote on file() itself.
  void count(std::uint64_t n) { bytes_ += n; }

  // Flushes, closes and puts the output in place; false (reported) if anything
  // did not reach it, in which case an existing target is left untouched.
  bool commit();
  // Drops the output: a temporary is removed, the target left as it was.
  void abandon();

 private:
  bool open_temporary(const struct stat* existing);

  std::string path_;
  std::string name_;
  std::string temp_;  // the temporary name while writing a regular file
  std::FILE* console_out_;
  Messages& messages_;
  std::FILE* f_ = nullptr;
  bool owned_ = false;
  bool live_ = false;
  bool seekable_ = false;
  bool failed_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace lark::cli
