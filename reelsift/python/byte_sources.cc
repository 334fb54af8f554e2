/*
 * Feeds a demuxer bytes from memory or from a Python file object, turning failures into error
 * values. The file source translates between the object's own positions and positions counted from
 * origin_. Its reads and seeks take the interpreter's lock themselves, and Python exceptions pass
 * through Keep, which decides whether the source can still be used. Once raised_ is set, reads and
 * seeks fail without calling the object, until RaiseKept throws the exception to Python.
 */
#include "reelsift/python/byte_sources.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "reelsift/base/system_error.h"

namespace py = pybind11;

namespace reelsift::python {
namespace {

base::Error Invalid(const char* op) {
  return base::SystemError::FromErrno(op, "the source", EINVAL);
}

int WhenceNumber(base::Whence whence) {
  switch (whence) {
    case base::Whence::kSet: return SEEK_SET;
    case base::Whence::kCurrent: return SEEK_CUR;
    case base::Whence::kEnd: return SEEK_END;
  }
  return SEEK_SET;
}

}  // namespace

base::ReadResult MemorySource::Read(std::span<std::byte> buf) {
  // Seek may leave position_ beyond the end, where the subtraction below would wrap around.
  if (position_ >= bytes_.size()) return {0, base::ErrEOF};
  size_t n = std::min(buf.size(), bytes_.size() - position_);
  std::memcpy(buf.data(), bytes_.data() + position_, n);
  position_ += n;
  return {static_cast<int64_t>(n), {}};
}

base::Result<int64_t> MemorySource::Seek(int64_t offset, base::Whence whence) {
  // With 10 bytes, kEnd and -3 give position 7; kEnd and -11 fail and leave position_ as it was.
  int64_t base = 0;
  if (whence == base::Whence::kCurrent) base = static_cast<int64_t>(position_);
  if (whence == base::Whence::kEnd) base = static_cast<int64_t>(bytes_.size());
  // Past the end is allowed, as for a file; reads there find its end.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    return Invalid("seek");
  }
  position_ = static_cast<size_t>(base + offset);
  return base + offset;
}

FileObjectSource::FileObjectSource(py::object file, std::string name)
    : file_(std::move(file)), readinto_(py::none()), name_(std::move(name)) {
  if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
  read_ = file_.attr("read");
  if (py::hasattr(file_, "seekable") && py::hasattr(file_, "seek")) {
    seekable_ = file_.attr("seekable")().cast<bool>();
  }
  // Asking for the current position moves nothing; an object that cannot seek keeps origin_ at 0.
  if (seekable_) origin_ = file_.attr("seek")(0, SEEK_CUR).cast<int64_t>();
}

// Sorts an exception into an ordinary input error (OSError) or one that ends the source. Needs the
// lock held, as it reads Python objects.
base::Error FileObjectSource::Keep(py::error_already_set& e) {
  if (e.matches(PyExc_OSError)) {
    // The failure is the input's, told by its record; the object may be
    // asked again (a seek back after a failed one).
    std::string type = py::str(e.type().attr("__name__"));
    std::string text = py::str(e.value());
    return base::Error::Make<base::TextError>("the file object raised " + type + ": " + text);
  }
  // The text is taken before the move below empties e.
  std::string text = e.what();
  if (!raised_) raised_.emplace(std::move(e));
  return base::Error::Make<base::TextError>("the file object raised " + text);
}

base::ReadResult FileObjectSource::Read(std::span<std::byte> buf) {
  py::gil_scoped_acquire lock;
  if (raised_) return {0, base::Error::Make<base::TextError>("the file object raised before")};
  try {
    size_t n = 0;
    if (!readinto_.is_none()) {
      // The view lets the object write straight into buf, without a copy.
      py::memoryview view =
          py::memoryview::from_memory(buf.data(), static_cast<ssize_t>(buf.size()));
      py::object got = readinto_(view);
      // The object may have kept the view: it must not reach this memory later.
      view.attr("release")();
      if (got.is_none()) return {0, Invalid("readinto (non-blocking file)")};
      n = got.cast<size_t>();
    } else {
      py::object got = read_(buf.size());
      if (got.is_none()) return {0, Invalid("read (non-blocking file)")};
      std::string_view bytes = got.cast<py::bytes>();
      n = bytes.size();
      // Checked before the copy, which would otherwise run past buf.
      if (n > buf.size()) return {0, Invalid("read (more than asked for)")};
      std::memcpy(buf.data(), bytes.data(), n);
    }
    if (n > buf.size()) return {0, Invalid("readinto (more than asked for)")};
    // Zero bytes mean the end only if some were asked for.
    if (n == 0 && !buf.empty()) return {0, base::ErrEOF};
    return {static_cast<int64_t>(n), {}};
  } catch (py::error_already_set& e) {
    return {0, Keep(e)};
  } catch (const py::cast_error&) {
    return {0, Invalid("read (not a count of bytes)")};
  }
}

base::Result<int64_t> FileObjectSource::SeekObject(int64_t offset, int whence) {
  py::gil_scoped_acquire lock;
  if (raised_) return base::Error::Make<base::TextError>("the file object raised before");
  try {
    return file_.attr("seek")(offset, whence).cast<int64_t>();
  } catch (py::error_already_set& e) {
    return Keep(e);
  } catch (const py::cast_error&) {
    return Invalid("seek (not a position)");
  }
}

base::Result<int64_t> FileObjectSource::Seek(int64_t offset, base::Whence whence) {
  if (whence == base::Whence::kSet) {
    // Only kSet offsets need shifting by origin_; the other two are relative to places that are
    // the same in both countings.
    if (offset < 0 || offset > INT64_MAX - origin_) return Invalid("seek");
    offset += origin_;
  }
  base::Result<int64_t> at = SeekObject(offset, WhenceNumber(whence));
  if (!at.ok()) return at;
  // With origin_ 100 and the object at 110, kCurrent and -30 land at 80: the object is moved back
  // to 100 and the seek fails.
  if (*at < origin_) {
    // Before the start this source has: back to it.
    base::Result<int64_t> back = SeekObject(origin_, SEEK_SET);
    if (!back.ok()) return back;
    return Invalid("seek");
  }
  return *at - origin_;
}

// Seeks to the end and then back to where the object stood, so the next read is unaffected. With
// origin_ 100 and the end at 350, the size is 250.
base::Result<int64_t> FileObjectSource::Size() {
  base::Result<int64_t> here = SeekObject(0, SEEK_CUR);
  if (!here.ok()) return here;
  base::Result<int64_t> end = SeekObject(0, SEEK_END);
  if (!end.ok()) return end;
  base::Result<int64_t> back = SeekObject(*here, SEEK_SET);
  if (!back.ok()) return back;
  return *end - origin_;
}

void FileObjectSource::RaiseKept() {
  if (raised_) {
    py::error_already_set e = std::move(*raised_);
    // A moved-from optional still holds a value, so without the reset the source would go on
    // refusing calls and a later RaiseKept would throw an emptied exception.
    raised_.reset();
    throw std::move(e);
  }
}

}  // namespace reelsift::python
