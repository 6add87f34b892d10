// Image mode's own sanitizer. The emulated CPU touches memory directly, so the host build's ASan
// sees nothing an image does; these checks judge every access an image makes outside its own
// sections and its stack, every call it makes into host code, and how long it runs.
//
// What an image was given:
// - its sections and its stack (never judged: the machine passes those accesses by);
// - X64: the pool blocks it was handed, within their size, and the host memory the cores and
//   doubles published to it (tables, interfaces, buffers), which is what the host's sanitizer
//   holds addressable; a released block stays poisoned until the pool hands it out again;
// - IA32: the objects the emulator built for it in the guest arena (tables, faces, descriptors,
//   carried buffers); the gaps between them are red zones.
// A host function is published to an X64 image when the image read its address from memory the
// host gave it (a service table, an interface); a call to any other host code is a defect.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <unordered_set>
#include <vector>

namespace emu {

class Pool;

class GuestChecks {
 public:
  // Enabled false switches the checks off (to see what they catch); Budget replaces the default one.
  GuestChecks(bool Enabled, std::optional<uint64_t> Budget);
  bool Enabled() const { return Enabled_; }
  void SetEnabled(bool On) { Enabled_ = On; }

  // The pools whose blocks images are handed (X64).
  void AddPool(const Pool* P) { Pools_.push_back(P); }
  // An object the emulator built in guest memory for an image (IA32 arena).
  void AddObject(uint64_t Address, uint64_t Size) { Objects_[Address] = Size; }
  void SetArena(uint64_t Base, uint64_t Size) { ArenaBase_ = Base, ArenaEnd_ = Base + Size; }
  bool InArena(uint64_t Address) const { return Address >= ArenaBase_ && Address < ArenaEnd_; }

  // Whether an access to memory that is neither the image's own nor its stack was given, and if
  // not, why: StackBase is where the stack's lowest byte lies, SP the stack pointer then.
  bool Allows(uint64_t Address, unsigned Size);
  std::string Describe(uint64_t Address, unsigned Size, bool Write, uint64_t Sp, uint64_t StackBase) const;
  // The host's sanitizer shadow (and the gap around it): never an image's to touch.
  static bool InSanitizerShadow(uint64_t Address);

  // X64: what an image read from host memory, looked at for addresses of host functions.
  void SawRead(uint64_t Address, unsigned Size);
  bool Published(uint64_t Function) const { return Published_.count(Function) != 0; }
  // Whether Address lies in the host's code (its executable mappings when first asked).
  bool Executable(uint64_t Address);

  // The budget of each call into an image, in instructions it runs. The run's options
  // (EMU_IMAGE_BUDGET in a test run's environment) set it.
  void SetBudget(uint64_t Instructions) { Budget_ = Instructions; }
  uint64_t Budget() const { return Budget_; }
  void StartCall() { Spent_ = 0; }
  // Instructions more ran; false once the call has run past its budget.
  bool Spend(unsigned Instructions) { return (Spent_ += Instructions) <= Budget_ || !Enabled_; }

 private:
  bool AllowsOutsideTheLastBlocks(uint64_t Address, unsigned Size);
  std::string DescribePools(uint64_t Address, unsigned Size, bool Write) const;
  std::string DescribeArena(uint64_t Address, unsigned Size, bool Write) const;

  bool Enabled_ = true;
  std::vector<const Pool*> Pools_;
  std::map<uint64_t, uint64_t> Objects_;  // arena objects: start -> size
  uint64_t ArenaBase_ = 0, ArenaEnd_ = 0;
  std::unordered_set<uint64_t> Published_;
  std::vector<std::pair<uint64_t, uint64_t>> Code_;  // the host's executable mappings
  uint64_t Budget_ = 0, Spent_ = 0;
  // The last live pool blocks accesses were found in, while no pool has changed since: an image
  // copying or unpacking goes back and forth between a few.
  struct LiveBlock {
    uint64_t Start = 0, End = 0;
  };
  std::array<LiveBlock, 4> Ok_{};
  unsigned OkNext_ = 0;
  uint64_t OkGeneration_ = ~uint64_t(0);
};

}  // namespace emu
