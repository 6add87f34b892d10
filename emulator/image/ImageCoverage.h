// Which blocks of each shipped image ran: with a coverage folder among the run's options
// (EMU_IMAGE_COVERAGE=<dir> in the environment of a test run), every guest machine writes, when it ends, one file into <dir> that names each image it loaded (module
// name, a hash of the image file's bytes, its size) and the blocks of that image the CPU entered
// (offset from the image's RVA 0, length in bytes). Without the variable nothing is hooked.
// scripts/image-coverage.sh merges the files of a whole suite.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

class ImageCoverage {
 public:
  // Enabled() is false unless a directory is named.
  explicit ImageCoverage(std::string Dir) : Dir_(std::move(Dir)) {}
  bool Enabled() const { return !Dir_.empty(); }

  // A process-wide listener told of every block of a loaded image that the CPU enters: the image's
  // module name and the block's offset from its RVA 0. The image fuzz targets make their edges of
  // it. Set before a machine is made; a machine made while one is set hooks its blocks for it.
  using BlockListener = void (*)(const std::string& Image, uint64_t Offset);
  static void Listen(BlockListener Listener);
  bool Hooked() const { return Enabled() || Listener_ != nullptr; }

  // An image the machine loaded at [Start, End), its RVA 0 at Base.
  void AddImage(const std::string& Name, const std::vector<uint8_t>& File, uint64_t Base, uint64_t Start, uint64_t End);
  // A block of Size bytes at Address the CPU entered.
  void OnBlock(uint64_t Address, uint32_t Size) {
    if (Listener_ != nullptr) Tell(Address);
    if (!Enabled()) return;
    uint32_t& Known = Blocks_[Address];
    if (Size > Known) Known = Size;
  }
  // Writes what ran into the directory (once; nothing when off or when no image ran).
  void Write();

  // The hash that names an image file (64-bit FNV-1a of its bytes).
  static uint64_t Hash(const std::vector<uint8_t>& Bytes);

 private:
  struct Loaded {
    std::string Name;
    uint64_t Hash, FileSize, Start, Base, End;
  };
  void Tell(uint64_t Address);

  static BlockListener Listening_;
  BlockListener Listener_ = Listening_;  // as it was when the machine was made
  const Loaded* Last_ = nullptr;      // the image the last block told of lay in
  std::string Dir_;
  std::map<uint64_t, Loaded> Images_;  // by start address
  std::unordered_map<uint64_t, uint32_t> Blocks_;
  bool Written_ = false;
};

}  // namespace emu
