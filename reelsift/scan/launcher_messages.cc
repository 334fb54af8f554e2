#include "reelsift/scan/launcher_messages.h"

namespace reelsift::scan {
namespace {

constexpr char kSpawnTag = 'S';

// Lowest byte first: 0x0102 in 2 bytes goes out as 02 01. Bits above the given width are dropped.
void Put(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Does no bounds check, so callers test the packet's size first. The unsigned cast keeps a byte
// such as 0xff from sign-extending over the higher bytes.
uint64_t Get(std::string_view in, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return value;
}

}  // namespace

// Spawn request: 'S', the id (8 bytes little-endian).
std::string EncodeSpawnRequest(const SpawnRequest& request) {
  std::string out(1, kSpawnTag);
  Put(out, request.Id, 8);
  return out;
}

std::optional<SpawnRequest> DecodeSpawnRequest(std::string_view packet) {
  // One tag byte and 8 of id. The size is tested first, so an empty packet's first byte is never
  // read.
  if (packet.size() != 9 || packet[0] != kSpawnTag) return std::nullopt;
  return SpawnRequest{.Id = Get(packet, 1, 8)};
}

// Notes: the kind's letter, then for a hello the identity's text; for a
// spawn the id (8 bytes) and the pid or errno (4); for an end the id (8),
// the pid and the wait status (4 each). An end names its worker by id: once
// reaped, its pid may be another process's already.
std::string EncodeLauncherNote(const LauncherNote& note) {
  std::string out(1, static_cast<char>(note.What));
  switch (note.What) {
    case LauncherNote::Kind::kHello: out += note.Identity; break;
    case LauncherNote::Kind::kSpawned:
      Put(out, note.Id, 8);
      Put(out, static_cast<uint32_t>(note.Pid), 4);
      break;
    case LauncherNote::Kind::kSpawnFailed:
      Put(out, note.Id, 8);
      Put(out, static_cast<uint32_t>(note.Errno), 4);
      break;
    case LauncherNote::Kind::kEnded:
      Put(out, note.Id, 8);
      Put(out, static_cast<uint32_t>(note.Pid), 4);
      Put(out, static_cast<uint32_t>(note.WaitStatus), 4);
      break;
  }
  return out;
}

std::optional<LauncherNote> DecodeLauncherNote(std::string_view packet) {
  if (packet.empty()) return std::nullopt;
  LauncherNote note;
  std::string_view body = packet.substr(1);
  switch (static_cast<LauncherNote::Kind>(packet[0])) {
    case LauncherNote::Kind::kHello:
      note.What = LauncherNote::Kind::kHello;
      note.Identity = std::string(body);
      return note;
    case LauncherNote::Kind::kSpawned:
    case LauncherNote::Kind::kSpawnFailed:
      if (body.size() != 12) return std::nullopt;
      note.What = static_cast<LauncherNote::Kind>(packet[0]);
      note.Id = Get(body, 0, 8);
      if (note.What == LauncherNote::Kind::kSpawned) {
        note.Pid = static_cast<pid_t>(Get(body, 8, 4));
      } else {
        note.Errno = static_cast<int>(Get(body, 8, 4));
      }
      return note;
    case LauncherNote::Kind::kEnded:
      if (body.size() != 16) return std::nullopt;
      note.What = LauncherNote::Kind::kEnded;
      note.Id = Get(body, 0, 8);
      note.Pid = static_cast<pid_t>(Get(body, 8, 4));
      note.WaitStatus = static_cast<int>(Get(body, 12, 4));
      return note;
  }
  return std::nullopt;
}

}  // namespace reelsift::scan
