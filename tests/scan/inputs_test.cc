// The scan's inputs: the walk's order and the kinds of entry it meets, names
// no file can have, the scan's own output left out, and a tree that changes
// or loops while it is walked.

#include "reelsift/scan/inputs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/base/descriptor.h"
#include "tests/support/temp_dir.h"

namespace reelsift::scan {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::TempDir;

// One input as the scan sees it: its path, and its walk record's message
// ("" for an input to describe).
struct Seen {
  std::string path;
  std::string failure;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << '"' << s.path << "\" " << s.failure; }

// Every input of `inputs`, in order.
std::vector<Seen> All(Inputs& inputs) {
  std::vector<Seen> seen;
  while (true) {
    Input input;
    base::Result<Inputs::Step> step = inputs.Next(input);
    if (!step.ok()) {
      ADD_FAILURE() << step.error().Text();
      return seen;
    }
    switch (*step) {
      case Inputs::Step::kDone: return seen;
      case Inputs::Step::kWaiting: EXPECT_FALSE(inputs.Fill()); continue;
      // Nothing here holds a descriptor it could close.
      case Inputs::Step::kShort: inputs.NoneToFree(); continue;
      case Inputs::Step::kInput: break;
    }
    seen.push_back({input.Task.Path, input.Failure ? input.Failure->Message : ""});
    if (input.Failure) {
      EXPECT_EQ(input.Failure->Stage, scan::FailureStage::kWalk);
    }
  }
}

std::vector<Seen> Walk(std::vector<std::string> paths, InputsOptions options = {},
                       const std::optional<std::string>& list = std::nullopt,
                       char separator = '\n') {
  base::Result<Inputs> inputs = Inputs::Open(std::move(paths), list, separator, options);
  EXPECT_TRUE(inputs.ok());
  if (!inputs.ok()) return {};
  return All(*inputs);
}

base::FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// What a walk keeps as it was: bytewise order, depth first, links to files
// followed, links to directories not, FIFOs left out, a dangling link a
// record, paths joined with '/'.
TEST(InputsTest, WalkIsSortedDepthFirstThroughEveryKindOfEntry) {
  TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/good/deeper");
  fs::create_directories(root + "/empty");
  dir.Write("good/a.mp4", "a");
  dir.Write("good/deeper/c.mkv", "c");
  dir.Write("good.mp3", "b");
  dir.Write("good/\xff name", "f");
  fs::create_symlink("good/a.mp4", root + "/link-to-file.mp4");
  fs::create_directory_symlink("good", root + "/link-to-dir");
  fs::create_symlink("nowhere.mp4", root + "/dangling.mp4");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  const std::vector<Seen> expected = {
      {root + "/dangling.mp4", "no such file or directory"},
      {root + "/good/a.mp4", ""},
      {root + "/good/deeper/c.mkv", ""},
      {root + "/good/\xff name", ""},
      {root + "/good.mp3", ""},
      {root + "/link-to-file.mp4", ""},
  };
  EXPECT_EQ(Walk({root}), expected);
  // Named with a trailing slash, or through a link, the directory is
  // walked under the name given.
  std::vector<Seen> through_link = Walk({root + "/link-to-dir/"});
  EXPECT_EQ(through_link, (std::vector<Seen>{{root + "/link-to-dir/a.mp4", ""},
                                             {root + "/link-to-dir/deeper/c.mkv", ""},
                                             {root + "/link-to-dir/\xff name", ""}}));
  // Named directly, a FIFO is an input.
  EXPECT_EQ(Walk({root + "/fifo"}), (std::vector<Seen>{{root + "/fifo", ""}}));
}

// A list made with -print0 read as lines, and entries longer than any name:
// each a record of its own, and the scan goes on with the next name.
TEST(InputsTest, NamesNoFileCanHaveGetARecordEach) {
  TempDir dir;
  fs::create_directories(dir.Join("d/sub"));
  const std::string a = dir.Write("d/a.mp4", "a");
  const std::string b = dir.Write("d/sub/b.mp4", "b");
  const std::string nul_name = dir.Join("d") + '\0' + a + '\0';
  const std::string too_long = dir.Join(std::string(10'000, 'x'));
  const std::string list = dir.Write("list", nul_name + "\n" + too_long + "\n" + a + "\n");
  const std::string too_long_text = "name too long: over " + std::to_string(kMaxNameBytes) +
                                    " bytes, the path is its first " +
                                    std::to_string(kMaxNameBytes);
  EXPECT_EQ(Walk({}, {}, list), (std::vector<Seen>{
                                    {nul_name, "name contains a NUL byte"},
                                    {too_long.substr(0, kMaxNameBytes), too_long_text},
                                    {a, ""},
                                }));
  // The same as arguments; a name at the bound goes to the system, which
  // refuses it in its own words.
  const std::string at_bound = "/" + std::string(kMaxNameBytes - 1, 'x');
  EXPECT_EQ(Walk({dir.Join("d") + '\0' + "sub", too_long, at_bound, dir.Join("d")}),
            (std::vector<Seen>{
                {dir.Join("d") + '\0' + "sub", "name contains a NUL byte"},
                {too_long.substr(0, kMaxNameBytes), too_long_text},
                {at_bound, "file name too long"},
                {a, ""},
                {b, ""},
            }));
}

// `scan DIR > DIR/out.jsonl`: the output is left out of the walk under
// every name it has there, and named directly it gets a record.
TEST(InputsTest, ExcludedFileIsLeftOutOfWalksAndRecordedWhenNamed) {
  TempDir dir;
  const std::string out = dir.Write("out.jsonl", "");
  const std::string a = dir.Write("a.mp4", "a");
  ASSERT_EQ(link(out.c_str(), dir.Join("hard-link").c_str()), 0);
  fs::create_symlink("out.jsonl", dir.Join("soft-link"));
  const InputsOptions options{.Exclude = IdOf(out)};
  EXPECT_EQ(Walk({dir.path()}, options), (std::vector<Seen>{{a, ""}}));
  EXPECT_EQ(Walk({out, dir.Join("soft-link"), a}, options),
            (std::vector<Seen>{{out, "the scan's own output file"},
                               {dir.Join("soft-link"), "the scan's own output file"},
                               {a, ""}}));
  // Without it, the same tree has all its files.
  EXPECT_EQ(Walk({dir.path()}).size(), 4u);
  // Only a regular file behind a descriptor is one to leave out.
  int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RegularFileBehind(fd), IdOf(out));
  close(fd);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(RegularFileBehind(fds[1]), std::nullopt);
  close(fds[0]);
  close(fds[1]);
}

// A directory already being walked is replaced by a link to another tree
// before the walk reaches its entries: the walk goes on in the directory it
// opened and never follows the link.
TEST(InputsTest, DirectorySwappedForALinkMidWalkIsNotFollowed) {
  TempDir dir;
  const std::string root = dir.Join("root");
  fs::create_directories(root + "/a/b");
  fs::create_directories(dir.Join("elsewhere/b"));
  dir.Write("root/a/0.mp4", "0");
  dir.Write("root/a/b/inside.mp4", "i");
  dir.Write("elsewhere/b/secret.mp4", "s");
  base::Result<Inputs> inputs = Inputs::Open({root}, std::nullopt, '\n');
  ASSERT_TRUE(inputs.ok());
  Input first;
  ASSERT_EQ(*inputs->Next(first), Inputs::Step::kInput);
  EXPECT_EQ(first.Task.Path, root + "/a/0.mp4");
  // root/a is open and its names read; now it becomes a link.
  fs::rename(root + "/a", dir.Join("a.moved"));
  fs::create_directory_symlink("../elsewhere", root + "/a");
  EXPECT_EQ(All(*inputs), (std::vector<Seen>{{root + "/a/b/inside.mp4", ""}}));
}

// A directory and a link to another tree trade places over and over while
// the walk runs, so some walks find a directory by its name and then open
// the link under that name. The walk never follows it: what it finds is
// the directory's own file, or a record saying the entry changed.
TEST(InputsTest, DirectoryTradingPlacesWithALinkIsNeverFollowed) {
  TempDir dir;
  const std::string root = dir.Join("root");
  fs::create_directories(root + "/flip");
  fs::create_directories(dir.Join("elsewhere"));
  dir.Write("root/flip/inside.mp4", "i");
  dir.Write("elsewhere/secret.mp4", "s");
  fs::create_directory_symlink("../elsewhere", root + "/flop");
  const std::string flip = root + "/flip";
  const std::string flop = root + "/flop";
  if (renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, flop.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  }
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, flop.c_str(), RENAME_EXCHANGE);
  });
  size_t changed = 0;
  for (int walk = 0; walk < 3000; ++walk) {
    for (const Seen& seen : Walk({root})) {
      if (!seen.failure.empty()) {
        ++changed;
        EXPECT_EQ(seen.failure, "changed during the walk: no longer a directory") << seen.path;
        continue;
      }
      EXPECT_TRUE(seen.path.ends_with("/inside.mp4")) << seen.path;
    }
    if (::testing::Test::HasFailure()) break;
  }
  stop = true;
  swapper.join();
  std::printf("%zu of 3000 walks met the swap between look-up and open\n", changed);
}

// A tree that contains a bind mount of its own root: the walk enters the
// mount, sees it is a directory it is already in, and goes no deeper. Runs
// in a child with a mount namespace of its own, so the mount never outlives
// it; skipped where no namespace can be made.
TEST(InputsTest, BindMountedLoopIsWalkedOnce) {
  TempDir dir;
  const std::string root = dir.Join("root");
  fs::create_directories(root + "/sub/loop");
  dir.Write("root/a.mp4", "a");
  dir.Write("root/sub/b.mp4", "b");
  enum : int { kPassed = 0, kFailed = 1, kNoNamespace = 2, kNoMount = 3 };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(kNoNamespace);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
    if (mount(root.c_str(), (root + "/sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNoMount);
    }
    base::Result<Inputs> inputs = Inputs::Open({root}, std::nullopt, '\n');
    if (!inputs.ok()) _exit(kFailed);
    std::vector<std::string> paths;
    Input input;
    // Far more than the tree holds, so a loop shows without running long.
    while (paths.size() < 100 && *inputs->Next(input) == Inputs::Step::kInput) {
      paths.push_back(input.Task.Path + (input.Failure ? " " + input.Failure->Message : ""));
    }
    const std::vector<std::string> expected = {root + "/a.mp4", root + "/sub/b.mp4"};
    if (paths == expected) _exit(kPassed);
    for (const std::string& p : paths) std::fprintf(stderr, "walked: %s\n", p.c_str());
    _exit(kFailed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "mount --bind is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << "the walk went round the loop (see its output)";
}

// Filesystems nested in the tree share their roots' inode numbers (every
// tmpfs root is inode 1, every btrfs subvolume 256): a tmpfs mounted inside
// a tmpfs is another directory, and walked. As above, in a mount namespace
// of its own.
TEST(InputsTest, NestedFilesystemWithTheSameRootInodeIsWalked) {
  TempDir dir;
  const std::string outer = dir.Join("outer");
  fs::create_directories(outer);
  enum : int { kPassed = 0, kFailed = 1, kNoNamespace = 2, kNoMount = 3 };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(kNoNamespace);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
    if (mount("none", outer.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(kNoMount);
    const std::string inner = outer + "/inner";
    if (mkdir(inner.c_str(), 0755) != 0) _exit(kFailed);
    if (mount("none", inner.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(kNoMount);
    const std::string file = inner + "/x.mp4";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) _exit(kFailed);
    close(fd);
    base::Result<Inputs> inputs = Inputs::Open({outer}, std::nullopt, '\n');
    if (!inputs.ok()) _exit(kFailed);
    std::vector<std::string> paths;
    Input input;
    while (paths.size() < 100 && *inputs->Next(input) == Inputs::Step::kInput) {
      paths.push_back(input.Task.Path + (input.Failure ? " " + input.Failure->Message : ""));
    }
    if (paths == std::vector<std::string>{file}) _exit(kPassed);
    for (const std::string& p : paths) std::fprintf(stderr, "walked: %s\n", p.c_str());
    _exit(kFailed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << "the inner filesystem was not walked";
}

// One descriptor per level: a tree deeper than the open-files limit gets a
// record for each directory past it, and the walk goes on beside them.
TEST(InputsTest, TreeDeeperThanTheOpenFilesLimitIsRecordedNotLost) {
  TempDir dir;
  std::string deep = dir.path();
  for (int level = 0; level < 40; ++level) deep += "/d";
  fs::create_directories(deep);
  const std::string bottom = dir.Write(deep.substr(dir.path().size() + 1) + "/x.mp4", "x");
  const std::string beside = dir.Write("z.mp4", "z");
  // Without the limit the bottom is reached. A failure made here first
  // also spares the sanitizers' type checks, which need descriptors of
  // their own the first time, from running short under the limit.
  EXPECT_EQ(Walk({dir.path()}), (std::vector<Seen>{{bottom, ""}, {beside, ""}}));
  EXPECT_EQ(Walk({dir.Join("missing")}),
            (std::vector<Seen>{{dir.Join("missing"), "no such file or directory"}}));
  // Room for a few levels above what is open now.
  int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Seen> seen = Walk({dir.path()});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].failure, "too many open files");
  EXPECT_TRUE(bottom.starts_with(seen[0].path + "/")) << seen[0].path;
  EXPECT_EQ(seen[1], (Seen{beside, ""}));
}

// Out of descriptors, a directory is not lost: the walk says so (kShort)
// and opens it at the next step, once some were closed; a file it cannot
// hold a descriptor for is looked at by name and described all the same.
TEST(InputsTest, DirectoryIsOpenedOnceDescriptorsWereClosed) {
  TempDir dir;
  fs::create_directories(dir.Join("a"));
  fs::create_directories(dir.Join("b"));
  const std::string x = dir.Write("a/x.mp4", "x");
  const std::string y = dir.Write("b/y.mp4", "y");
  const std::string z = dir.Write("z.mp4", "z");
  const std::vector<Seen> all = {{x, ""}, {y, ""}, {z, ""}};
  // Once without the limit, which also spares the sanitizers' first checks
  // from running short under it.
  ASSERT_EQ(Walk({dir.path()}), all);
  base::Result<Inputs> inputs = Inputs::Open({dir.path()}, std::nullopt, '\n');
  ASSERT_TRUE(inputs.ok());

  int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor the limit leaves, taken.
  std::vector<base::Descriptor> taken;
  while (true) {
    base::Descriptor fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    taken.push_back(std::move(fd));
  }
  struct Step {
    Inputs::Step step;
    std::string path;
    bool held = false;  // with a descriptor of its own
  };
  std::vector<Step> steps;
  auto next = [&] {
    Input input;
    base::Result<Inputs::Step> step = inputs->Next(input);
    steps.push_back({step.ok() ? *step : Inputs::Step::kDone,
                     input.Task.Path + (input.Failure ? " " + input.Failure->Message : ""),
                     input.Task.Source != nullptr});
  };
  next();  // the directory given
  taken.pop_back();
  next();  // a
  taken.pop_back();
  next();  // a/x.mp4, with no descriptor left to hold it
  taken.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, Inputs::Step::kShort);
  EXPECT_EQ(steps[1].step, Inputs::Step::kShort);
  EXPECT_EQ(steps[2].step, Inputs::Step::kInput);
  EXPECT_EQ(steps[2].path, x);
  EXPECT_FALSE(steps[2].held);
  EXPECT_EQ(All(*inputs), (std::vector<Seen>{{y, ""}, {z, ""}}));
}

}  // namespace
}  // namespace reelsift::scan
