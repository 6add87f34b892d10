// The machine's coverage recorder (ImageCoverage.h): its block hook and the file it leaves.
#include "image/ImageCoverage.h"

#include <unistd.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image/CpuHooks.h"
#include "image/GuestMachine.h"

namespace emu {

ImageCoverage::BlockListener ImageCoverage::Listening_ = nullptr;

void ImageCoverage::Listen(BlockListener Listener) { Listening_ = Listener; }

void ImageCoverage::Tell(uint64_t Address) {
  // Blocks mostly follow blocks of the same image: the last one's image is tried first.
  if (Last_ == nullptr || Address < Last_->Start || Address >= Last_->End) {
    auto I = Images_.upper_bound(Address);
    if (I == Images_.begin()) return;
    --I;
    if (Address >= I->second.End) return;  // stubs, host code
    Last_ = &I->second;
  }
  Listener_(Last_->Name, Address - Last_->Base);
}

uint64_t ImageCoverage::Hash(const std::vector<uint8_t>& Bytes) {
  uint64_t H = 0xcbf29ce484222325ull;
  for (uint8_t B : Bytes) H = (H ^ B) * 0x100000001b3ull;
  return H;
}

void ImageCoverage::AddImage(const std::string& Name, const std::vector<uint8_t>& File, uint64_t Base, uint64_t Start,
                             uint64_t End) {
  if (Hooked()) Images_[Start] = {Name, Hash(File), File.size(), Start, Base, End};
}

void ImageCoverage::Write() {
  if (!Enabled() || Written_ || Blocks_.empty()) return;
  Written_ = true;
  // Per image, its blocks by offset.
  std::map<uint64_t, std::map<uint64_t, uint32_t>> ByImage;
  for (auto [Address, Size] : Blocks_) {
    auto I = Images_.upper_bound(Address);
    if (I == Images_.begin()) continue;
    --I;
    if (Address >= I->second.End) continue;  // stubs, host code
    uint32_t& Known = ByImage[I->first][Address - I->second.Base];
    if (Size > Known) Known = Size;
  }
  if (ByImage.empty()) return;
  static std::atomic<unsigned> Sequence{0};
  std::error_code Error;
  std::filesystem::create_directories(Dir_, Error);
  std::string Path = Dir_ + "/" + std::to_string(getpid()) + "-" + std::to_string(Sequence++) + ".blocks";
  std::ofstream Out(Path);
  if (!Out) {  // called as the machine ends: said, not thrown
    std::fprintf(stderr, "image coverage: cannot write %s\n", Path.c_str());
    return;
  }
  char Line[96];
  for (const auto& [Start, Blocks] : ByImage) {
    const Loaded& L = Images_.at(Start);
    std::snprintf(Line, sizeof(Line), " %016llx %llu\n", (unsigned long long)L.Hash, (unsigned long long)L.FileSize);
    Out << "image " << L.Name << Line;
    for (auto [Offset, Size] : Blocks) {
      std::snprintf(Line, sizeof(Line), "%llx %u\n", (unsigned long long)Offset, Size);
      Out << Line;
    }
  }
}

namespace {

void HookCoverage(uc_engine*, uint64_t Address, uint32_t Size, void* C) {
  static_cast<ImageCoverage*>(C)->OnBlock(Address, Size);
}

}  // namespace

// A block hook of its own, so that coverage is recorded whether or not the checks are on.
void GuestMachine::AddCoverageHook() {
  if (!Coverage_.Hooked()) return;
  uc_hook H;
  guest::Check(uc_hook_add(Uc_, &H, UC_HOOK_BLOCK, reinterpret_cast<void*>(&HookCoverage), &Coverage_, 1, 0), "hook");
}

}  // namespace emu
