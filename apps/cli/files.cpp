/*
 * Gives the tool one way to read and write paths and console streams. InputFile reads straight
 * from the descriptor; regular files seek with lseek, while pipes go back through a history of
 * bytes kept in memory, or are copied to a temporary file by spool(). OutputFile opens on first
 * use, usually under a temporary name, which commit() renames over the target and abandon() or the
 * destructor removes. The names of these temporaries also sit in a process-wide table, from which
 * the signal handler deletes them.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lark::cli {

// ---- InputFile ---------------------------------------------------------------

InputFile::InputFile(const std::string& path, std::FILE* console_in, Messages& messages)
    : path_(path), name_(path == "-" ? "stdin" : path), console_in_(console_in), messages_(messages) {}

// The console's stream is not owned and stays open.
InputFile::~InputFile() {
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

bool InputFile::open() {
  if (f_ != nullptr) return true;
  if (path_ == "-") {
    f_ = console_in_;
  } else {
    f_ = std::fopen(path_.c_str(), "rb");
    if (f_ == nullptr) {
      messages_.say("cannot open %s: %s", name_.c_str(), std::strerror(errno));
      return false;
    }
    owned_ = true;
  }
  fd_ = ::fileno(f_);
  struct stat st {};
  // fopen() can succeed on a directory and only reading would fail, so it is caught here.
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      messages_.say("cannot read %s: %s", name_.c_str(), std::strerror(EISDIR));
      return false;
    }
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // A regular file may have been read from before (a redirected stdin).
  if (regular_) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at > 0) {
      // Offsets count from where the input was handed over: a 1000-byte file already read to 200
      // has base_ 200 and size_ 800, and position 0 is its byte 200.
      base_ = static_cast<std::uint64_t>(at);
      size_ = size_ > base_ ? size_ - base_ : 0;
    }
    keep_ = false;
  }
  return true;
}

// Reads, then seeks back. On a pipe this works only while the history is kept.
std::size_t InputFile::peek(unsigned char* dst, std::size_t n) {
  const std::uint64_t at = position_;
  const std::size_t got = read(dst, n);
  seek(at);
  return got;
}

std::size_t InputFile::peek_start(unsigned char* dst, std::size_t n) {
  const std::size_t got = peek(dst, n);
  if (got == 0 && error()) {
    messages_.say("cannot read %s: %s", name_.c_str(), std::strerror(errno_));
  } else if (got == 0) {
    messages_.say("%s: the input is empty", name_.c_str());
  }
  return got;
}

std::size_t InputFile::read(void* dst, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t got = 0;
  // A pipe may deliver less than asked for, so only a step of 0 ends the loop.
  while (got < n) {
    const std::size_t step = read_some(out + got, n - got);
    if (step == 0) break;
    got += step;
  }
  return got;
}

std::size_t InputFile::read_some(void* dst, std::size_t n) {
  if (n == 0) return 0;
  auto* out = static_cast<unsigned char*>(dst);
  // Bytes of a pipe read before, when seeking back.
  const std::uint64_t history_end = history_start_ + history_.size();
  // After seeking back, kept bytes are served first. One call never mixes them with fresh ones, so
  // it may return fewer than n.
  if (!regular_ && position_ < history_end) {
    const auto from = static_cast<std::size_t>(position_ - history_start_);
    const std::size_t got = std::min(n, history_.size() - from);
    std::memcpy(out, history_.data() + from, got);
    position_ += got;
    return got;
  }
  // The end of a pipe or an error is final: the descriptor is not asked again. Only a seek in a
  // regular file clears this.
  if (ended_) return 0;
  ssize_t got = 0;
  do {
    got = ::read(fd_, out, n);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // error() tests errno_ against 0, so a failure must leave some nonzero value.
    if (got < 0) errno_ = errno != 0 ? errno : EIO;
    ended_ = true;
    return 0;
  }
  const auto fresh = static_cast<std::size_t>(got);
  if (!regular_ && keep_) history_.insert(history_.end(), out, out + fresh);
  position_ += fresh;
  return fresh;
}

bool InputFile::seek(std::uint64_t offset) {
  if (regular_) {
    if (::lseek(fd_, static_cast<off_t>(base_ + offset), SEEK_SET) < 0) return false;
    position_ = offset;
    ended_ = false;
    return true;
  }
  // The end of the history counts as inside: the next read from there takes fresh bytes.
  if (offset >= history_start_ && offset <= history_start_ + history_.size()) {
    position_ = offset;
    return true;
  }
  // These bytes of the pipe have been read and are no longer held.
  if (offset < position_) return false;
  unsigned char skip[4096];
  // Going forward in a pipe means reading and discarding: from 0 to 10000 in steps of 4096, 4096
  // and 1808. An end before the offset gives false.
  while (position_ < offset) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skip, offset - position_));
    if (read(skip, step) < step) return false;
  }
  return true;
}

bool InputFile::spool() {
  if (regular_) return true;
  // Only while the whole stream so far is still held.
  if (history_start_ != 0) return false;
  std::FILE* spooled = std::tmpfile();
  if (spooled == nullptr) {
    messages_.say("cannot read %s: no temporary file to hold it: %s", name_.c_str(), std::strerror(errno));
    return false;
  }
  const std::uint64_t at = position_;
  // Copying restarts at 0, replaying the history before the rest of the pipe, so offsets in the
  // temporary file equal those in the stream.
  position_ = 0;
  unsigned char buf[65536];
  std::uint64_t total = 0;
  bool written = true;
  for (std::size_t n; written && (n = read_some(buf, sizeof buf)) > 0; total += n) {
    written = std::fwrite(buf, 1, n, spooled) == n;
  }
  // Later reads use the descriptor and would miss bytes still in the stdio buffer.
  written = written && std::fflush(spooled) == 0;
  if (!written || error()) {
    messages_.say("cannot read %s: %s", name_.c_str(),
                  error() ? std::strerror(errno_) : "cannot hold it in a temporary file");
    std::fclose(spooled);
    return false;
  }
  if (owned_) std::fclose(f_);
  f_ = spooled;
  owned_ = true;
  fd_ = ::fileno(f_);
  regular_ = true;
  keep_ = false;
  size_ = total;
  history_.clear();
  history_.shrink_to_fit();
  // Returns to where the caller stood and clears ended_, which the copying had set.
  return seek(at);
}

void InputFile::keep_history(bool on) {
  keep_ = on && !regular_;
  // The history goes only once reading has passed its end; after a seek back, the bytes still to
  // be read stay.
  if (!keep_ && position_ >= history_start_ + history_.size()) {
    history_start_ = position_;
    history_.clear();
    history_.shrink_to_fit();
  }
}

bool InputFile::error() const { return errno_ != 0; }

// ---- OutputFile --------------------------------------------------------------

namespace {

// The temporaries being written, for a signal handler to remove: fixed slots of
// fixed size, as a handler may neither allocate nor lock. A signal is the one
// thing outside every instance, hence these process-wide slots.
constexpr std::size_t kTemporarySlots = 4;
// Counts the terminating zero, so the longest path that fits has 4095 characters.
constexpr std::size_t kTemporaryPath = 4096;
char g_temporaries[kTemporarySlots][kTemporaryPath];
volatile std::sig_atomic_t g_temporary_used[kTemporarySlots];

void remember_temporary(const std::string& path) {
  if (path.size() >= kTemporaryPath) return;
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i] == 0) {
      std::memcpy(g_temporaries[i], path.c_str(), path.size() + 1);
      // Set after the name is complete, as a signal may come between the two steps.
      g_temporary_used[i] = 1;
      return;
    }
  }
}

void forget_temporary(const std::string& path) {
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i] != 0 && path == g_temporaries[i]) g_temporary_used[i] = 0;
  }
}

extern "C" void remove_temporaries_and_die(int signal_number) {
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i] != 0) ::unlink(g_temporaries[i]);
  }
  // With the default action restored, raising the signal again ends the process by that signal,
  // which its parent can then see.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void remove_temporaries_on_signals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_temporaries_and_die);
}

OutputFile::OutputFile(const std::string& path, std::FILE* console_out, Messages& messages)
    : path_(path), name_(path == "-" ? "stdout" : path), console_out_(console_out), messages_(messages) {}

OutputFile::~OutputFile() { abandon(); }

namespace {

// The mode a newly created file gets: what the umask leaves of rw-rw-rw-.
mode_t creation_mode() {
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this gives 0644.
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

// Creates the temporary beside the target, with the target's mode (or a new
// file's); false with errno set when the folder will not have it.
bool OutputFile::open_temporary(const struct stat* existing) {
  const std::filesystem::path target(path_);
  std::string hidden = ".";
  // For out/a.lark the template is out/.a.lark.XXXXXX. Being in the same folder keeps the later
  // rename within one file system.
  hidden.append(target.filename().string()).append(".XXXXXX");
  std::string temp = (target.parent_path() / hidden).string();
  // No signal between the temporary's creation and its entry in the handler's
  // list: an interrupt in that window would leave it behind.
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  // mkstemp() replaces the X's in temp and creates the file for its owner only, so the mode is set
  // afterwards.
  const int fd = ::mkstemp(temp.data());
  if (fd >= 0) remember_temporary(temp);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) return false;
  ::fchmod(fd, existing != nullptr ? (existing->st_mode & 07777) : creation_mode());
  f_ = ::fdopen(fd, "w+b");
  if (f_ == nullptr) {
    // Saved because the cleanup calls may change errno, which open() reads to choose its fallback.
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    forget_temporary(temp);
    errno = e;
    return false;
  }
  temp_ = temp;
  return true;
}

bool OutputFile::open() {
  if (f_ != nullptr) return true;
  if (failed_) return false;
  if (path_ == "-") {
    f_ = console_out_;
  } else {
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    // From here errno carries the decision: 0 allows a temporary, and EISDIR rules out both ways
    // of writing.
    errno = exists && S_ISDIR(st.st_mode) ? EISDIR : 0;
    // A regular file (or a new one) is written beside the target and renamed
    // over it at the end; in a folder that takes no new files, an existing
    // file is written in place.
    const bool beside = errno == 0 && (!exists || S_ISREG(st.st_mode)) && open_temporary(exists ? &st : nullptr);
    // A device or pipe comes here with errno 0. An existing file comes here only if the folder
    // refused the temporary; a new file in such a folder is reported as an error.
    const bool in_place = !beside && (errno == 0 || (exists && (errno == EACCES || errno == EPERM || errno == EROFS)));
    if (in_place) f_ = std::fopen(path_.c_str(), "w+b");
    if (f_ == nullptr) {
      failed_ = true;
      messages_.say("cannot create %s: %s", name_.c_str(), std::strerror(errno));
      return false;
    }
    owned_ = true;
  }
  struct stat st {};
  if (::fstat(::fileno(f_), &st) == 0) {
    live_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(::fileno(f_)) != 0;
    // In append mode each write goes to the end whatever the seek position, so a header could not
    // be completed later.
    seekable_ = S_ISREG(st.st_mode) && (::fcntl(::fileno(f_), F_GETFL) & O_APPEND) == 0;
  }
  return true;
}

bool OutputFile::write(const void* src, std::size_t n) {
  if (!open()) return false;
  if (failed_) return false;
  // Cleared so that an older error is not reported as the reason.
  errno = 0;
  if (std::fwrite(src, 1, n, f_) != n) return fail(errno);
  bytes_ += n;
  return true;
}

bool OutputFile::flush() {
  // Before the first write nothing is open, and there is nothing to flush.
  if (f_ == nullptr || failed_) return !failed_;
  errno = 0;
  if (std::fflush(f_) != 0) return fail(errno);
  return true;
}

bool OutputFile::fail(int error_number) {
  return fail(error_number != 0 ? std::strerror(error_number) : "write error");
}

bool OutputFile::fail(const char* why) {
  // Only the first failure is reported; failed_ then makes later writes return false without a
  // message.
  if (!failed_) {
    failed_ = true;
    messages_.say("cannot write %s: %s", name_.c_str(), why);
  }
  return false;
}

bool OutputFile::commit() {
  // Opening here creates the target even if nothing was written.
  if (!open()) return false;
  errno = 0;
  bool ok = !failed_ && std::fflush(f_) == 0 && std::ferror(f_) == 0;
  if (!ok) fail(errno);
  if (owned_) {
    errno = 0;
    // Closing can still reveal a write error, so it comes before the rename.
    if (std::fclose(f_) != 0 && ok) ok = fail(errno);
  }
  f_ = nullptr;
  owned_ = false;
  if (!temp_.empty()) {
    if (ok && std::rename(temp_.c_str(), path_.c_str()) != 0) {
      ok = false;
      failed_ = true;
      messages_.say("cannot create %s: %s", name_.c_str(), std::strerror(errno));
    }
    if (!ok) ::unlink(temp_.c_str());
    // Removed from the handler's table only after the name is gone, so an interrupt in between
    // leaves nothing behind.
    forget_temporary(temp_);
    temp_.clear();
  }
  return ok;
}

// After commit() both the stream and temp_ are cleared, so the destructor's call does nothing.
void OutputFile::abandon() {
  if (owned_ && f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
  owned_ = false;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    forget_temporary(temp_);
    temp_.clear();
  }
}

}  // namespace lark::cli
