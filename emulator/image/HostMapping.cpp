// Memory an image touches where nothing is mapped: for an X64 image, host memory it may use
// becomes guest memory and host code becomes a host call; anything else is a fault.
#include "image/GuestMachine.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Format.h"
#include "image/CpuHooks.h"

namespace emu {

using namespace guest;

bool guest::HookInvalid(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void* M) {
  return static_cast<GuestMachine*>(M)->OnInvalidMemory(Type, Address, Size, Value);
}

namespace {

struct HostRange {
  uint64_t Start = 0, End = 0;
  bool Read = false, Write = false, Execute = false;
};

// The host's mappings as the kernel lists them. The list is read again whenever it does not
// allow what is asked: the host maps more as it goes, and its allocator commits reserved memory
// by changing permissions.
std::vector<HostRange> ReadHostMappings() {
  std::vector<HostRange> Out;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &Start, &End, Perms) != 3) continue;
    Out.push_back({Start, End, Perms[0] == 'r', Perms[1] == 'w', Perms[2] == 'x'});
  }
  return Out;
}

HostRange HostMappingOf(uint64_t Address, const std::function<bool(const HostRange&)>& Enough) {
  static std::vector<HostRange> Known;
  HostRange Found;
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    auto It = std::upper_bound(Known.begin(), Known.end(), Address,
                               [](uint64_t A, const HostRange& R) { return A < R.Start; });
    Found = It != Known.begin() && Address < std::prev(It)->End ? *std::prev(It) : HostRange{};
    if (Enough(Found)) return Found;
    if (Attempt == 0) Known = ReadHostMappings();
  }
  return Found;
}

}  // namespace

// Host memory an X64 image reaches (a service table, a double's interface, a pool block, a
// variable on a host caller's stack) becomes guest memory at the same address, with the host's
// own permissions, in pieces of up to 1 MiB. Host code is never data for an image.
bool GuestMachine::MapHostMemory(uint64_t Address, bool Write) {
  HostRange R = HostMappingOf(Address, [Write](const HostRange& M) { return M.Read && !M.Execute && (M.Write || !Write); });
  if (!R.Read || R.Execute || (Write && !R.Write)) return false;
  uint64_t Start = std::max(R.Start, Address & ~uint64_t(0xFFFFF));
  uint64_t End = std::min(R.End, (Address | 0xFFFFF) + 1);
  auto Next = Mapped_.upper_bound(Address);
  if (Next != Mapped_.end()) End = std::min(End, Next->first);
  if (Next != Mapped_.begin()) {
    auto Before = std::prev(Next);
    if (Before->second > Address) return false;
    Start = std::max(Start, Before->second);
  }
  uint32_t Perms = UC_PROT_READ | (R.Write ? UC_PROT_WRITE : 0);
  if (uc_mem_map_ptr(Uc_, Start, End - Start, Perms, reinterpret_cast<void*>(Start)) != UC_ERR_OK) return false;
  Mapped_[Start] = End;
  return true;
}

bool GuestMachine::OnInvalidMemory(int Type, uint64_t Address, int Size, int64_t) {
  bool Fetch = Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT;
  bool Write = Type == UC_MEM_WRITE_UNMAPPED || Type == UC_MEM_WRITE_PROT;
  std::string Refused = RefuseAccess(Type, Address, Size);
  if (!Refused.empty()) {
    Fault_ = Refused;
    Stop_ = Stop::Fault;
    return false;
  }
  if (Arch_ == GuestArch::X64 && Type == UC_MEM_FETCH_UNMAPPED &&
      HostMappingOf(Address, [](const HostRange& M) { return M.Execute; }).Execute) {
    Stop_ = Stop::HostCall;
    StopAddress_ = Address;
    return false;
  }
  if (Arch_ == GuestArch::X64 && (Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED) &&
      !(Address >= StackGuard_ && Address < StackBase_) && MapHostMemory(Address, Write))
    return true;
  if (Fetch)
    Fault_ = "a fetch outside the image, at " + Where(Address);
  else if (Address >= StackGuard_ && Address < StackBase_)
    Fault_ = "a stack overflow (" + std::string(Write ? "write" : "read") + " at " + Hex(Address) + ")";
  else
    Fault_ = "a " + std::to_string(Size * 8) + "-bit " + (Write ? "write to " : "read of ") + Hex(Address) +
             ", where nothing is mapped";
  Stop_ = Stop::Fault;
  return false;
}

}  // namespace emu
