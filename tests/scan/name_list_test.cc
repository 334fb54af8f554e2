// The file list read in pieces: names and separators across reads, hostile
// lists (a NUL where lines were meant, no separator at all, a directory, a
// FIFO nobody writes), and the bound on what it holds.

#include "reelsift/scan/name_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace reelsift::scan {
namespace {

using ::reelsift::testing::TempDir;

// All names of `bytes` read through a pipe that carries `piece` bytes per
// read (at most a pipe's buffer, so writing never waits), so names and
// separators fall across reads in every way. `held` gets the most memory
// the list held at any point.
std::vector<std::string> NamesThroughPipe(const std::string& bytes, size_t piece, char separator,
                                          size_t* held = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // /dev/fd/N opens the pipe's reading end anew, as a named list would be.
  base::Result<NameList> list = NameList::Open("/dev/fd/" + std::to_string(fds[0]), separator);
  close(fds[0]);
  EXPECT_TRUE(list.ok());
  std::vector<std::string> names;
  size_t sent = 0;
  size_t most = 0;
  while (true) {
    most = std::max(most, list->HeldBytes());
    if (std::optional<std::string> name = list->Next()) {
      names.push_back(*name);
      continue;
    }
    if (list->Ended()) break;
    if (sent < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - sent);
      EXPECT_EQ(write(fds[1], bytes.data() + sent, n), static_cast<ssize_t>(n));
      sent += n;
    } else if (fds[1] >= 0) {
      close(fds[1]);
      fds[1] = -1;
    }
    EXPECT_FALSE(list->Fill());
  }
  if (fds[1] >= 0) close(fds[1]);
  if (held) *held = most;
  return names;
}

TEST(NameListTest, NamesSurviveEverySplitAcrossReads) {
  struct Case {
    std::string name;
    std::string bytes;
    char separator;
    std::vector<std::string> names;
  };
  const std::string longname(4000, 'x');  // most of a name's bound
  const std::string cut(kMaxNameBytes + 1, 'y');
  const Case cases[] = {
      {.name = "lines",
       .bytes = "a.mp4\nb c.mkv\n",
       .separator = '\n',
       .names = {"a.mp4", "b c.mkv"}},
      {.name = "no final separator", .bytes = "a\nb", .separator = '\n', .names = {"a", "b"}},
      {.name = "empty names skipped",
       .bytes = "\n\na\n\n\nb\n\n",
       .separator = '\n',
       .names = {"a", "b"}},
      {.name = "nothing", .bytes = "", .separator = '\n', .names = {}},
      {.name = "only separators", .bytes = "\n\n", .separator = '\n', .names = {}},
      // CRLF lines: the system takes the carriage return as a byte of the
      // name, and so does the list.
      {.name = "carriage return is a byte of the name",
       .bytes = "a\r\nb\r\n",
       .separator = '\n',
       .names = {"a\r", "b\r"}},
      {.name = "nul keeps line feeds",
       .bytes = std::string("a\nb\0c\0", 6),
       .separator = '\0',
       .names = {"a\nb", "c"}},
      {.name = "nul, no final separator",
       .bytes = std::string("\0a\0\0b", 5),
       .separator = '\0',
       .names = {"a", "b"}},
      // A list made with -print0 read as lines: the NUL stays in the name,
      // for the walk to turn down.
      {.name = "nul in a list of lines",
       .bytes = std::string("d/a\0d/b\0\nz\n", 11),
       .separator = '\n',
       .names = {std::string("d/a\0d/b\0", 8), "z"}},
      {.name = "not UTF-8",
       .bytes = "\xff\xfe\n\xc3(\n",
       .separator = '\n',
       .names = {"\xff\xfe", "\xc3("}},
      {.name = "a name longer than a read",
       .bytes = longname + "\nz",
       .separator = '\n',
       .names = {longname, "z"}},
      {.name = "a name at the bound",
       .bytes = std::string(kMaxNameBytes, 'b') + "\nz",
       .separator = '\n',
       .names = {std::string(kMaxNameBytes, 'b'), "z"}},
      // Longer than any name: cut one byte past the bound, the rest skipped.
      {.name = "an entry past the bound",
       .bytes = std::string(kMaxNameBytes + 1, 'y') + "\nz",
       .separator = '\n',
       .names = {cut, "z"}},
      {.name = "an entry far past the bound",
       .bytes = std::string(200'000, 'y') + "\nz\n" + std::string(70'000, 'y'),
       .separator = '\n',
       .names = {cut, "z", cut}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, size_t{65536}}) {
      // One byte per read of 270 kB is slow and shows nothing new.
      if (piece < 4096 && c.bytes.size() > 100'000) continue;
      SCOPED_TRACE(c.name + ", " + std::to_string(piece) + " bytes per read");
      EXPECT_EQ(NamesThroughPipe(c.bytes, piece, c.separator), c.names);
    }
  }
}

// A binary file given as the list by mistake: no separator anywhere. One
// cut entry comes out and the memory held stays near the bound.
TEST(NameListTest, ListWithoutSeparatorsIsNeverHeldWhole) {
  std::string binary(16 << 20, '\x01');
  for (char separator : {'\n', '\0'}) {
    SCOPED_TRACE(separator == '\n' ? "lines" : "nul");
    size_t held = 0;
    std::vector<std::string> names = NamesThroughPipe(binary, 65536, separator, &held);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::string(kMaxNameBytes + 1, '\x01'));
    EXPECT_LT(held, size_t{256} << 10);
  }
  // From a file, where each read brings all that fits.
  TempDir dir;
  std::string path = dir.Write("binary.list", binary);
  base::Result<NameList> list = NameList::Open(path, '\n');
  ASSERT_TRUE(list.ok());
  size_t names = 0;
  while (!list->Ended()) {
    while (list->Next()) ++names;
    ASSERT_FALSE(list->Fill());
    ASSERT_LT(list->HeldBytes(), size_t{256} << 10);
  }
  while (list->Next()) ++names;
  EXPECT_EQ(names, 1u);
}

TEST(NameListTest, UnreadableListsFailWithTheSystemsText) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {.path = "/nonexistent/list", .text = "open /nonexistent/list: no such file or directory"},
      // A directory opens for reading but has no names to read: said at once.
      {.path = dir.path(), .text = "open " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<NameList> list = NameList::Open(c.path, '\n');
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().Text(), c.text);
  }
}

// The caller waits on Fd(); the list itself never waits: not for a FIFO's
// writer to come, nor for a writer that never writes.
TEST(NameListTest, FifoListNeverBlocksOnItsOwn) {
  TempDir dir;
  const std::string fifo = dir.Join("list");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<NameList> list = NameList::Open(fifo, '\n');  // no writer yet
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // No writer yet: nothing to read, and not the end either.
  EXPECT_FALSE(list->Next());
  EXPECT_FALSE(list->Fill());
  EXPECT_FALSE(list->Next());
  EXPECT_FALSE(list->Ended());
  // A writer that holds the FIFO open and writes nothing.
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(list->Fill());
  EXPECT_FALSE(list->Next());
  EXPECT_FALSE(list->Ended());
  // Then it writes, and leaves.
  ASSERT_EQ(write(writer, "a\nb", 3), 3);
  ASSERT_EQ(close(writer), 0);
  std::vector<std::string> names;
  while (!list->Ended()) {
    while (std::optional<std::string> name = list->Next()) names.push_back(*name);
    ASSERT_FALSE(list->Fill());
  }
  while (std::optional<std::string> name = list->Next()) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace reelsift::scan
