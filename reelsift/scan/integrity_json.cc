/*
 * Turns the integrity findings of one input into a JSON object, appended member by member to the
 * caller's writer. PutIntegrity writes the whole-input facts and calls PutStream for each stream,
 * which calls PutDecode where decode facts exist. Members come out in the order of the calls, and
 * every Begin needs its End on each path, since the writer leaves nesting to its callers.
 */
#include "reelsift/scan/integrity_json.h"

#include "reelsift/scan/json_members.h"

namespace reelsift::scan {
namespace {

// Writes its own key as well as the object, so it must be called inside an open object.
void PutDecode(JsonWriter& w, const stream::DecodeFacts& d) {
  w.Key("decode");
  w.BeginObject();
  w.Key("decoded");
  w.Bool(d.Decoded);
  w.Key("packets_in");
  w.Int(d.PacketsIn);
  w.Key("frames_out");
  w.Int(d.FramesOut);
  w.Key("errors");
  w.Int(d.Errors);
  w.Key("logged_errors");
  w.Int(d.LoggedErrors);
  // Presence decides, not the value: an error at byte 0 is written as 0, while an unset position
  // leaves the member out.
  PutIf(w, "first_error_byte", d.FirstErrorByte);
  PutIf(w, "first_error_us", d.FirstErrorMicroseconds);
  PutIf(w, "last_error_byte", d.LastErrorByte);
  PutIf(w, "last_error_us", d.LastErrorMicroseconds);
  w.Key("corrupt_frames");
  w.Int(d.CorruptFrames);
  // Tests that a comparison result exists, so a mismatch is still written, as false.
  if (d.Md5Matches) {
    w.Key("md5_matches");
    w.Bool(*d.Md5Matches);
  }
  w.EndObject();
}

// Writes no key, because each stream is an element of the array PutIntegrity has open.
void PutStream(JsonWriter& w, const stream::StreamIntegrity& s) {
  w.BeginObject();
  w.Key("index");
  w.Int(s.Index);
  w.Key("verdict");
  w.String(stream::VerdictName(s.Verdict));
  w.Key("corrupt_packets");
  w.Int(s.CorruptPackets);
  w.Key("cut_packets");
  w.Int(s.CutPackets);
  w.Key("index_entries_past_end");
  w.Int(s.IndexEntriesPastEnd);
  PutIf(w, "truncated_at_us", s.TruncatedAtMicroseconds);
  PutIf(w, "payload_xxh3_128", s.PayloadHash);
  PutIf(w, "flac_md5", s.StoredMd5);
  if (s.Decode) PutDecode(w, *s.Decode);
  w.EndObject();
}

}  // namespace

void PutIntegrity(JsonWriter& w, const stream::Integrity& v) {
  w.BeginObject();
  w.Key("level");
  w.String(stream::VerifyLevelName(v.Level));
  w.Key("verdict");
  w.String(stream::VerdictName(v.Verdict));
  w.Key("evidence");
  w.BeginArray();
  for (stream::IntegrityEvidence e : v.Evidence) w.String(stream::EvidenceName(e));
  w.EndArray();
  PutIf(w, "file_size", v.FileSize);
  // Written only when true; a reader takes its absence as false.
  if (v.SizeUnknown) {
    w.Key("size_unknown");
    w.Bool(true);
  }
  PutIf(w, "declared_size", v.DeclaredSize);
  PutIf(w, "missing_bytes", v.MissingBytes);
  PutIf(w, "trailing_bytes", v.TrailingBytes);
  PutIf(w, "truncated_at_us", v.TruncatedAtMicroseconds);
  PutIf(w, "truncated_at_byte", v.TruncatedAtByte);
  PutIf(w, "packets_end_us", v.PacketsEndMicroseconds);
  PutIf(w, "declared_end_us", v.DeclaredEndMicroseconds);
  w.Key("corrupt_packets");
  w.Int(v.CorruptPackets);
  PutIf(w, "first_corrupt_byte", v.FirstCorruptByte);
  PutIf(w, "first_corrupt_us", v.FirstCorruptMicroseconds);
  w.Key("cut_packets");
  w.Int(v.CutPackets);
  if (v.ReadError) {
    w.Key("read_error");
    w.BeginObject();
    w.Key("code");
    w.Int(v.ReadError->Code);
    w.Key("message");
    w.String(v.ReadError->Message);
    PutIf(w, "at_byte", v.ReadError->AtByte);
    w.EndObject();
  }
  PutIf(w, "payload_xxh3_128", v.PayloadHash);
  // Without streams the key is left out altogether, unlike "evidence", which is then an empty
  // array.
  if (!v.Streams.empty()) {
    w.Key("streams");
    w.BeginArray();
    for (const stream::StreamIntegrity& s : v.Streams) PutStream(w, s);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace reelsift::scan
