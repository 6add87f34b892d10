// How every host tool reads its inputs and writes its outputs.
//
// An input is a regular file (or a link to one) of at most a stated size: a directory, a device,
// a pipe or a file that keeps growing is refused with a message that says what it is, before a
// byte of it is held in memory.
//
// An output is written to a fresh file beside it (created exclusively, never through a link,
// never over a name that exists), flushed to the disk, and renamed over the target only when
// every byte is there: a failed write leaves nothing behind and the old file as it was. A set of
// files (a package folder) is built in a fresh folder beside the old one and swapped in whole.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fileio {

using Bytes = std::vector<uint8_t>;

// Every refusal and failure, with a one-line message that names the path (quoted when needed).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Outside text for a message: as it is when it holds only printable ASCII other than quotes and
// backslashes (and Always is false); otherwise in double quotes with C escapes (\n, \t, \", \\,
// \xNN for every other byte outside 0x20..0x7E). The result is always one line, whatever Text holds.
std::string Quote(std::string_view Text, bool Always = false);

// A message that may carry outside text, kept on one line: every control byte and every byte past
// 0x7E escaped as in Quote, the rest as it is.
std::string OneLine(std::string_view Text);

// Refuses (throws) an empty path and a path that holds a NUL or another control character.
void CheckPath(std::string_view Path);

// Reads the regular file at Path whole. Limit is the most bytes it may have; What names the
// input in a refusal past the limit ("image", "PE32 image"), and Raise, when not empty, says how
// the user raises the limit ("--budget raises it").
Bytes ReadInput(std::string_view Path, uint64_t Limit, std::string_view What = "input", std::string_view Raise = "");

// Writes Data as the file at Path, replacing what was there (a link at Path is replaced, the file
// it points to is left alone) only once everything is written and flushed.
void WriteOutput(std::string_view Path, std::span<const uint8_t> Data);
inline void WriteOutput(std::string_view Path, std::string_view Text) {
  WriteOutput(Path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// A folder built beside Target and put in its place by Commit: until then Target is untouched, and
// a StagedFolder dropped without Commit removes what it built.
class StagedFolder {
 public:
  // Target's parent folder must exist; Target may exist (a folder, or a link, which is replaced).
  explicit StagedFolder(std::string_view Target);
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  // The folder being built; empty, and of the same file system as Target.
  const std::string& Path() const { return Staging; }
  // Puts the built folder at Target and removes the old one.
  void Commit();

 private:
  std::string Target, Staging;
  bool Committed = false;
};

}  // namespace fileio
