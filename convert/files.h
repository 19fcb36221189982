// The converter's file system: how an input is opened and read and how an output takes its
// final name. Paths are UTF-8. The platform's calls stay behind this header (files_posix.cpp
// here); callers see only these types and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace conv {

// An input file, opened once for everything the converter reads from it.
class InputFile {
 public:
  InputFile() noexcept = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path for reading. Only a regular file is taken, judged on the opened file itself so
  // that a name swapped after a check cannot slip through; it is opened without waiting, so a
  // FIFO or a device is refused at once instead of blocking or being read for ever. Empty on
  // success, else the reason ("not a regular file (FIFO)", the system's text).
  std::string open(const std::string& path) noexcept;
  bool is_open() const noexcept;
  // The size when the file was opened; the file may still change while it is read.
  std::uint64_t size() const noexcept { return size_; }

  // Up to n bytes from the current position, moving on: the count, 0 at the end of the file,
  // or nothing after an error, whose text error() then gives.
  std::optional<std::size_t> read(std::uint8_t* dst, std::size_t n) noexcept;
  // Up to n bytes from offset without moving the current position; as read() otherwise.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) noexcept;
  // Moves the current position back to the start.
  bool rewind() noexcept;
  const std::string& error() const noexcept { return error_; }

 private:
  // Closes the handle, if any, by the system's own call; the one part of the object that
  // differs between systems.
  void close_handle() noexcept;

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  std::string error_;
};

// An output file while it is written. It has no name of its own until it is complete (or,
// where the system cannot make unnamed files, a temporary name beside the target); commit()
// then gives it the target's name in one step, so a reader never sees a partial file there
// and an earlier file survives a failure. Destroyed uncommitted, it leaves nothing behind.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file in the target's directory. Empty on success, else the error text. The
  // first output written to a directory also removes the temporary names that processes no
  // longer running left there when they were killed between naming and renaming.
  std::string open();
  std::FILE* stream() const noexcept { return file_; }
  // Flushes and closes the file and moves it to the target's name. Empty on success.
  std::string commit();

 private:
  std::string target_;
  std::string temp_name_;
  std::FILE* file_ = nullptr;
  std::intptr_t handle_ = -1;
  bool anonymous_ = false;
};

// The temporary name an output written by process pid uses on attempt n, and whether name is
// one of these (the process id it carries in pid).
std::string temp_output_name(const std::string& target, std::uint64_t pid, int attempt);
bool parse_temp_output_name(const std::string& name, std::uint64_t& pid);

// "Permission denied: 'PATH'", the system's text for err and the path.
std::string errno_text(int err, const std::string& path);

}  // namespace conv
