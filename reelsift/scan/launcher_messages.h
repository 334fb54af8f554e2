#ifndef REELSIFT_SCAN_LAUNCHER_MESSAGES_H_
#define REELSIFT_SCAN_LAUNCHER_MESSAGES_H_

// The messages between a scan's parent and its launcher (the process that
// forks the workers, reelsift/scan/launcher.h), one per packet of a
// SOCK_SEQPACKET socket, so none needs a frame.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelsift::scan {

// Parent to launcher: start a worker whose socket comes with the message
// (SCM_RIGHTS); `Id` is the parent's name for it.
struct SpawnRequest {
  uint64_t Id = 0;

  bool operator==(const SpawnRequest&) const = default;
};

// Launcher to parent.
struct LauncherNote {
  enum class Kind : unsigned char {
    kHello = 'H',        // set up; `Identity` is its build's (BuildIdentity)
    kSpawned = 'P',      // worker `Id` runs as `Pid`; its pidfd comes with the note
    kSpawnFailed = 'F',  // worker `Id` could not be forked: `Errno`
    kEnded = 'E',        // worker `Id` (which ran as `Pid`) ended with `WaitStatus`
  };
  Kind What = Kind::kHello;
  std::string Identity{};
  uint64_t Id = 0;
  pid_t Pid = -1;
  int Errno = 0;
  int WaitStatus = 0;

  bool operator==(const LauncherNote&) const = default;
};

std::string EncodeSpawnRequest(const SpawnRequest& request);
std::optional<SpawnRequest> DecodeSpawnRequest(std::string_view packet);
std::string EncodeLauncherNote(const LauncherNote& note);
std::optional<LauncherNote> DecodeLauncherNote(std::string_view packet);

// No packet between the two is larger (a hello's identity is short).
inline constexpr size_t kMaxLauncherPacket = 512;

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_LAUNCHER_MESSAGES_H_
