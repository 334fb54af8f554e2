#include "tests/cli/scan_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef REELSIFT_TOOL
#error "REELSIFT_TOOL must name the reelsift binary"
#endif
#ifndef REELSIFT_SOURCE_DIR
#error "REELSIFT_SOURCE_DIR must name the source tree"
#endif

namespace reelsift::cli::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::optional<std::string>& stdin_data) {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  if (stdin_data && pipe2(in, O_CLOEXEC) != 0) return;
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(stdin_data ? in[0] : null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (stdin_data) {
    close(in[0]);
    in_ = in[1];
    stdin_data_ = *stdin_data;
    fcntl(in_, F_SETFL, O_NONBLOCK);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_, in_}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<pid_t> Child::Children() const {
  std::vector<pid_t> pids;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t p = 0;
  while (f >> p) pids.push_back(p);
  return pids;
}

bool Child::WaitForChildren(size_t n, std::chrono::milliseconds limit) const {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Children().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t Child::WaitForChildWithOpen(const std::string& path, std::chrono::milliseconds limit) const {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    for (pid_t c : Children()) {
      std::error_code ec;
      for (const auto& fd :
           std::filesystem::directory_iterator("/proc/" + std::to_string(c) + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec) == path) return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

RunResult Child::Finish(std::chrono::milliseconds limit) {
  RunResult r;
  if (pid_ <= 0) return r;
  auto end = Clock::now() + limit;
  size_t sent = 0;
  while (out_ >= 0 || err_ >= 0) {
    if (in_ >= 0 && sent == stdin_data_.size()) {
      close(in_);
      in_ = -1;
    }
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    int ready = poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    if (in_ >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in_, stdin_data_.data() + sent, stdin_data_.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        sent = stdin_data_.size();
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  r.exited = WIFEXITED(status);
  r.exit_code = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

RunResult RunScan(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_data) {
  std::vector<std::string> words = {"scan"};
  words.insert(words.end(), args.begin(), args.end());
  Child child(REELSIFT_TOOL, words, stdin_data);
  return child.Finish();
}

std::string SchemaProblems(const std::string& lines) {
  // Debian's interpreter, which has the jsonschema module.
  Child validator("/usr/bin/python3",
                  {REELSIFT_SOURCE_DIR "/tests/support/validate_json_lines.py",
                   REELSIFT_SOURCE_DIR "/docs/scan-record.schema.json"},
                  lines);
  RunResult r = validator.Finish();
  if (::reelsift::testing::HowItEnded(r) == "exit 0") return "";
  return ::reelsift::testing::HowItEnded(r) + ": " + r.err;
}

std::vector<ParsedRecord> Records(const std::string& out) {
  std::vector<ParsedRecord> records;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    ParsedRecord r;
    r.path = j.contains("path_base64") ? Base64Decode(j["path_base64"].get<std::string>())
                                       : j.value("path", std::string());
    if (j.contains("error")) r.stage = j["error"].value("stage", std::string("?"));
    r.line = line;
    records.push_back(std::move(r));
  }
  return records;
}

std::map<std::string, ParsedRecord> RecordsByPath(const std::string& out) {
  std::map<std::string, ParsedRecord> records;
  for (ParsedRecord& r : Records(out)) {
    std::string path = r.path;
    if (!records.emplace(path, std::move(r)).second) ADD_FAILURE() << "two records for " << path;
  }
  return records;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace reelsift::cli::test
