// The emulated CPU that runs shipped images. Calls into an image return to a stop stub; the
// register windows reach the register bus with each access's width.
//
// IA32 images get a guest address space of their own below 4 GiB: the images, a stack and an
// arena for what the emulator builds for them at the IA32 layout (service tables, interfaces,
// descriptors); calls from an image into the emulator land on stubs.
//
// X64 images share the host's address space: the X64 layout of every table and interface is
// the host build's (checked when the layouts are generated) and the host build's services
// already speak the Microsoft x64 convention, so an X64 image runs against the very tables,
// pools and interfaces the host build's modules see. Host memory becomes guest memory, at the
// same address, when an image first touches it; a call from an image to a host function runs
// that function with the arguments read by the convention; a call from host code to a function
// inside an image (the image's bytes are never executable on the host) is caught and runs the
// emulated CPU instead.
//
// By file: GuestMachine.cpp sets up the CPU; GuestMemory.cpp, guest memory; GuestCalls.cpp, calls
// into images and to stubs; TeLoader.cpp and PeLoader.cpp, the two loaders; ImageStores.cpp and
// Exchanges.cpp, stores into an image and the exchanges allowed to make them; X64HostCalls.cpp,
// calls between host code and an X64 image; HostMapping.cpp, memory touched where nothing is
// mapped; BusHooks.cpp, the register windows and ports; ImageCoverage.cpp, which blocks ran.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/RunOptions.h"
#include "image/GuestChecks.h"
#include "image/ImageCoverage.h"
#include "image/Layout.h"

struct uc_struct;

namespace emu {

class RegisterBus;
class InstructionDecoder;
enum class BusSpace;

enum class GuestArch { IA32, X64 };

struct GuestImage {
  std::string Name;
  uint64_t Start = 0, End = 0;  // the mapped bytes
  uint64_t Base = 0;            // where RVA 0 lies
  uint64_t Entry = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Code;  // executable sections, [start, end)
};

class GuestMachine;

// Copies host memory that the host's sanitizer may hold poisoned (X64 guest memory an image
// touched where it must not).
void CopyUnchecked(void* To, const void* From, size_t Size);

// A status between the core's width and an image's: an IA32 image's error bit is bit 31, the
// core's bit 63.
inline uint64_t WidenStatus(uint64_t Status, GuestArch Arch) {
  if (Arch == GuestArch::IA32 && (Status & 0x80000000u) != 0) return (Status & 0x7FFFFFFFu) | (uint64_t(1) << 63);
  return Status;
}
// Any other value a stub returns (a UINT32, a guest address) passes unchanged.
inline uint64_t NarrowStatus(uint64_t Status, GuestArch Arch) {
  if (Arch == GuestArch::IA32 && (Status >> 63) != 0) return (Status & 0x7FFFFFFFu) | 0x80000000u;
  return Status;
}

// The arguments of a call that reached a stub, read by the image's calling convention.
class StubCall {
 public:
  StubCall(GuestMachine& M) : M_(M) {}
  uint64_t Arg(unsigned Index) const;
  GuestMachine& Machine() const { return M_; }

 private:
  GuestMachine& M_;
};

class GuestMachine {
 public:
  using StubHandler = std::function<uint64_t(const StubCall&)>;
  // Who runs now, for defects; what becomes of a store into an image's data (true: it sticks). For
  // IA32 (PEI) images, only the module-global helpers' stores, which are exchanges, get that far:
  // any other store into a PEI image is a defect, as the image may run in place from flash.
  // Options: the checks, their budget and the coverage folder.
  GuestMachine(GuestArch Arch, RegisterBus& Bus, std::function<const std::string&()> CurrentModule,
               std::function<bool(uint64_t Address, unsigned Size, uint64_t Value)> ImageStore,
               const RunOptions& Options);
  ~GuestMachine();
  GuestMachine(const GuestMachine&) = delete;
  GuestMachine& operator=(const GuestMachine&) = delete;

  GuestArch Arch() const { return Arch_; }
  const Layout& L() const { return Arch_ == GuestArch::IA32 ? IA32Layout : X64Layout; }
  unsigned PointerSize() const { return Arch_ == GuestArch::IA32 ? 4 : 8; }

  // Guest memory, by the emulator.
  uint64_t Allocate(size_t Size, size_t Align = 16);
  uint64_t AllocateCopy(const void* Bytes, size_t Size);
  void Read(uint64_t Address, void* Out, size_t Size);
  void Write(uint64_t Address, const void* Bytes, size_t Size);
  uint64_t ReadUint(uint64_t Address, unsigned Size);
  void WriteUint(uint64_t Address, unsigned Size, uint64_t Value);
  uint64_t ReadPointer(uint64_t Address) { return ReadUint(Address, PointerSize()); }
  void WritePointer(uint64_t Address, uint64_t Value) { WriteUint(Address, PointerSize(), Value); }
  std::u16string ReadString16(uint64_t Address, size_t Longest = 4096);

  // A function the emulator offers: its guest address. A Wide stub's result is a 64-bit value
  // (EDX:EAX on IA32) rather than a status.
  uint64_t AddStub(std::string Name, StubHandler Handler, bool Wide = false);

  // IA32: host memory that both sides use (the PEI core's HOB list), mapped into the guest at its
  // own address, which must lie below 4 GiB clear of the guest's own regions; whole pages that
  // outlive the machine.
  void ShareHostMemory(void* Host, size_t Size);
  // IA32: a guest address where nothing is, or ever will be, mapped: it stands for something the
  // image may hand on but never read.
  uint64_t UnmappedAddress();
  // The interrupt descriptor table register, as the PEI core sets it.
  void SetInterruptTable(uint64_t Base, uint32_t Limit);

  // Loads a TE (IA32) image, relocated to where it lands.
  const GuestImage& LoadTe(const std::string& Name, const std::vector<uint8_t>& Bytes);
  // Loads a PE32+ (X64) image into host memory that only the emulated CPU executes, relocated.
  const GuestImage& LoadPe(const std::string& Name, const std::vector<uint8_t>& Bytes);
  const GuestImage* ImageAt(uint64_t Address) const;
  const std::vector<GuestImage>& Images() const { return Images_; }

  // Calls Function with the arguments by the image's convention and runs until it returns. A
  // Wide result is 64 bits (EDX:EAX on IA32).
  uint64_t Call(uint64_t Function, const std::vector<uint64_t>& Args, bool Wide = false);
  // Argument Index of the call that is stopped at a stub.
  uint64_t StubArg(unsigned Index);

  // Image mode's own sanitizer (GuestChecks.h): its pools, its budget, on or off.
  GuestChecks& Checks() { return Checks_; }

  // Callbacks from the CPU; public for the C hooks only.
  void OnAccess(int Type, uint64_t Address, int Size);
  void OnFaultyAccess(bool Write, uint64_t Address, int Size, uint64_t StackPointer);
  void OnBlock(uint64_t Address, uint32_t Size);
  void OnInterrupt(uint32_t Number);
  bool OnInvalidMemory(int Type, uint64_t Address, int Size, int64_t Value);
  void OnImageWrite(uint64_t Address, int Size, int64_t Value);
  void RestoreUnstored();
  // A register access of the image; a defect it raises is kept for the run to stop with.
  uint64_t OnBusRead(BusSpace Space, uint64_t Address, unsigned Bytes);
  void OnBusWrite(BusSpace Space, uint64_t Address, unsigned Bytes, uint64_t Value);

 private:
  enum class Stop { None, Stub, HostCall, Fault };
  bool MapHostMemory(uint64_t Address, bool Write);
  uint64_t CallHost(uint64_t Function);
  void Run(uint64_t Pc);
  uint64_t Pc();
  uint64_t Sp();
  std::string Where(uint64_t Address) const;
  [[noreturn]] void Fail(const std::string& What);
  [[noreturn]] void FailAt(uint64_t Address, const std::string& What);
  void Keep(std::exception_ptr E);
  void WatchExchanges(const GuestImage& Image);
  void AddCheckHooks();
  void CoverAccessHooks();
  struct BlockCount {
    uint64_t Address = 0;
    uint32_t Size = 0, Count = 0;
  };
  unsigned InstructionsIn(uint64_t Address, uint32_t Size);
  unsigned CountInstructions(BlockCount& Known, uint64_t Address, uint32_t Size);
  void AddCoverageHook();
  void CheckImageStore(uint64_t Address, const void* Bytes, size_t Size);
  std::string RefuseAccess(int Type, uint64_t Address, int Size);

 public:
  // Callbacks from the CPU's code hooks; public for the C hooks only.
  void OnExchangeStarts(uint64_t Next) { ExchangeEndsAt_ = Next; }
  void OnExchangeEnded() { ExchangeEndsAt_ = 0; }

 private:

  GuestArch Arch_;
  uc_struct* Uc_ = nullptr;
  RegisterBus& Bus_;
  std::function<const std::string&()> CurrentModule_;
  std::function<bool(uint64_t, unsigned, uint64_t)> ImageStore_;
  struct Stub {
    std::string Name;
    StubHandler Handler;
    bool Wide;
  };
  std::vector<Stub> Stubs_;
  std::vector<GuestImage> Images_;
  uint64_t ArenaNext_;
  uint64_t ImageNext_;
  uint64_t UnmappedNext_;
  Stop Stop_ = Stop::None;
  uint64_t StopAddress_ = 0;
  std::string Fault_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Unstored_;  // stores into flash, undone
  std::exception_ptr Pending_;
  unsigned Depth_ = 0;
  uint64_t StackBase_ = 0, StackSize_ = 0, StackGuard_ = 0;
  std::vector<std::pair<void*, size_t>> HostMappings_;  // what this machine mapped on the host
  std::map<uint64_t, uint64_t> Mapped_;                 // guest ranges [start, end) it mapped (X64)
  uint64_t ExchangeEndsAt_ = 0;  // while an exchange with memory runs, the address after it
  std::deque<std::pair<GuestMachine*, uint64_t>> Watches_;  // each exchange's hook: this, the address after it
  GuestChecks Checks_;
  std::vector<size_t> AccessHooks_;     // X64: the check's hooks over the gaps between stack, images and registers
  ImageCoverage Coverage_;  // which blocks of the images ran, when asked for
  uint64_t FaultPc_ = 0;              // where a fault found by a check was made (0: where the CPU stopped)
  const std::string* RunningStub_ = nullptr;  // the stub whose handler runs now
  uint64_t LastBlock_ = 0;                    // the block of code the CPU entered last
  std::unique_ptr<InstructionDecoder> Counter_;  // counts the instructions of each block against the budget
  std::vector<BlockCount> BlockCounts_;          // what it counted, by the block's address
};

}  // namespace emu
