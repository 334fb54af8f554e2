#ifndef REELSIFT_PYTHON_BYTE_SOURCES_H_
#define REELSIFT_PYTHON_BYTE_SOURCES_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "reelsift/base/byte_source.h"

namespace reelsift::python {

// Bytes in memory the caller keeps alive and unchanged (a Python buffer it
// holds), seekable.
class MemorySource final : public base::ByteSource {
 public:
  // `name` helps the demuxer guess the format (an extension), or is empty.
  MemorySource(std::span<const std::byte> bytes, std::string name)
      : bytes_(bytes), name_(std::move(name)) {}

  base::ReadResult Read(std::span<std::byte> buf) override;
  bool CanSeek() const noexcept override { return true; }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<int64_t> Size() override { return static_cast<int64_t>(bytes_.size()); }
  std::string_view Name() const noexcept override { return name_; }

 private:
  std::span<const std::byte> bytes_;
  std::string name_;
  size_t position_ = 0;
};

// A Python binary file object read through its read/readinto and seek,
// from where it stood when this was made: positions count from there,
// taking the interpreter's lock for each call, so the caller runs the
// demuxer without it. An OSError the object raises is a failed read or
// seek, as a file's would be (the input's record tells it); any other
// exception is kept for the caller to raise again and ends the input.
// Create, use and destroy
// with the lock held, except for the byte source calls.
class FileObjectSource final : public base::ByteSource {
 public:
  // `name` helps the demuxer guess the format (an extension), or is empty.
  FileObjectSource(pybind11::object file, std::string name);

  base::ReadResult Read(std::span<std::byte> buf) override;
  bool CanSeek() const noexcept override { return seekable_; }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<int64_t> Size() override;
  std::string_view Name() const noexcept override { return name_; }

  // Raises the exception the object raised, if any; with the lock held.
  void RaiseKept();

 private:
  base::Error Keep(pybind11::error_already_set& e);
  // The object's seek, in its own positions.
  base::Result<int64_t> SeekObject(int64_t offset, int whence);

  pybind11::object file_;
  pybind11::object readinto_;  // None when it has none: read() then
  pybind11::object read_;
  std::string name_;
  bool seekable_ = false;
  int64_t origin_ = 0;  // the object's position when this was made
  std::optional<pybind11::error_already_set> raised_;
};

}  // namespace reelsift::python

#endif  // REELSIFT_PYTHON_BYTE_SOURCES_H_
