#include "PcdCallers.h"

#include "BaseImage.h"
#include "CheckReport.h"
#include "PeiReport.h"

namespace {

// The PCD PPI's services in the order of its slots.
const CHAR16* const SlotNames[] = {
    u"SetSku",   u"Get8",     u"Get16",     u"Get32",         u"Get64",          u"GetPtr",       u"GetBool",
    u"GetSize",  u"Get8Ex",   u"Get16Ex",   u"Get32Ex",       u"Get64Ex",        u"GetPtrEx",     u"GetBoolEx",
    u"GetSizeEx", u"Set8",    u"Set16",     u"Set32",         u"Set64",          u"SetPtr",       u"SetBool",
    u"Set8Ex",   u"Set16Ex",  u"Set32Ex",   u"Set64Ex",       u"SetPtrEx",       u"SetBoolEx",    u"CallbackOnSet",
    u"CancelCallback", u"GetNextToken", u"GetNextTokenSpace"};
constexpr UINT32 SlotCount = sizeof(SlotNames) / sizeof(SlotNames[0]);
static_assert(SlotCount == sizeof(PCD_PPI) / sizeof(VOID*));

UINT16 Le16(const UINT8* P) { return (UINT16)(P[0] | P[1] << 8); }
UINT32 Le24(const UINT8* P) { return P[0] | P[1] << 8 | P[2] << 16; }
UINT32 Le32(const UINT8* P) { return P[0] | P[1] << 8 | P[2] << 16 | (UINT32)P[3] << 24; }
const UINT8* At(UINT64 Address) { return reinterpret_cast<const UINT8*>((UINTN)Address); }

// A 32-bit image as it lies in memory: where its header is, the range its RVAs cover, and what
// tells one image from another when it has been copied and relocated.
struct Image {
  UINT64 Header = 0;
  UINT64 Start = 0, End = 0;
  UINT32 Entry = 0;
  UINT16 Sections = 0;
  bool Te = false;
};

// The PE32 ('MZ') or TE ('VZ') image of an IA32 module whose header is at Address.
bool ReadImage(UINT64 Address, Image* Out) {
  const UINT8* P = At(Address);
  Image I;
  I.Header = Address;
  if (P[0] == 'M' && P[1] == 'Z') {
    UINT32 Lfanew = Le32(P + 0x3C);
    if (Lfanew < 0x40 || Lfanew > 0x400) return false;
    const UINT8* Pe = P + Lfanew;
    constexpr UINT32 PeSignature = 0x4550, Ia32 = 0x14C, Pe32Magic = 0x10B;
    if (Le32(Pe) != PeSignature || Le16(Pe + 4) != Ia32 || Le16(Pe + 24) != Pe32Magic) return false;
    UINT32 Size = Le32(Pe + 24 + 56);
    if (Size == 0 || Size > 0x400000) return false;
    I.Sections = Le16(Pe + 6);
    I.Entry = Le32(Pe + 24 + 16);
    I.Start = Address;
    I.End = Address + Size;
  } else if (P[0] == 'V' && P[1] == 'Z' && Le16(P + 2) == 0x14C) {
    constexpr UINT32 TeHeaderSize = 40, SectionHeaderSize = 40;
    UINT16 Stripped = Le16(P + 6);
    if (Stripped < TeHeaderSize || P[4] == 0 || P[4] > 16) return false;
    I.Te = true;
    I.Sections = P[4];
    I.Entry = Le32(P + 8);
    I.Start = Address + TeHeaderSize - Stripped;  // where RVA 0 would lie
    UINT32 Size = 0;
    for (UINT32 S = 0; S < I.Sections; ++S) {
      const UINT8* Section = P + TeHeaderSize + S * SectionHeaderSize;
      UINT32 End = Le32(Section + 12) + Le32(Section + 8);
      if (End > Size) Size = End;
    }
    if (Size == 0 || Size > 0x400000) return false;
    I.End = I.Start + Size;
  } else {
    return false;
  }
  *Out = I;
  return true;
}

// The image that holds Address: the nearest header below it, on an 8-byte boundary (a loaded
// TE image's header lies StrippedSize - 40 bytes past its page-aligned base), whose image covers
// it. A return address lies in the caller's code.
bool ImageHolding(UINT64 Address, Image* Out) {
  constexpr UINT64 Reach = 0x100000;
  for (UINT64 A = Address & ~7ULL; A + Reach > Address && A >= 0x1000; A -= 8)
    if (ReadImage(A, Out) && Out->Start <= Address && Address < Out->End) return true;
  return false;
}

// A PEI_CORE or PEIM file of the PEI volume: its name and its image where it lies in the volume.
struct VolumeFile {
  const CHAR16* Name = nullptr;
  Image Img;
};
constexpr UINT32 MaxVolumeFiles = 64;
VolumeFile VolumeFiles[MaxVolumeFiles];

UINT32 ListPeiVolume(VolumeFile* Files) {
  const UINT8* V = At(PeiVolumeBase);
  constexpr UINT32 FvhSignature = 0x4856465F;  // "_FVH"
  if (Le32(V + 40) != FvhSignature) return 0;
  UINT64 Length = Le32(V + 32);
  if (Length > PeiVolumeEnd - PeiVolumeBase) Length = PeiVolumeEnd - PeiVolumeBase;
  UINT32 Offset = Le16(V + 48);
  if (UINT16 Ext = Le16(V + 52)) Offset = (Ext + Le32(V + Ext + 16) + 7) & ~7u;
  UINT32 Count = 0;
  constexpr UINT8 PeiCore = 0x04, Peim = 0x06, LargeFile = 0x01;
  constexpr UINT8 Pe32Section = 0x10, TeSection = 0x12, NameSection = 0x15;
  while (Offset + 0x18 <= Length && Count < MaxVolumeFiles) {
    const UINT8* F = V + Offset;
    UINT32 Size = Le24(F + 0x14);
    if (Size < 0x18 || (F[0x13] & LargeFile) || Offset + Size > Length) break;  // free space, or not ours to read
    if (F[0x12] == PeiCore || F[0x12] == Peim) {
      VolumeFile File;
      bool HasImage = false;
      for (UINT32 S = 0x18; S + 4 <= Size;) {
        const UINT8* Section = F + S;
        UINT32 SectionSize = Le24(Section);
        if (SectionSize < 4 || S + SectionSize > Size) break;
        if (Section[3] == NameSection) File.Name = reinterpret_cast<const CHAR16*>(Section + 4);
        if ((Section[3] == Pe32Section || Section[3] == TeSection) && ReadImage((UINTN)(Section + 4), &File.Img))
          HasImage = true;
        S = (S + SectionSize + 3) & ~3u;
      }
      if (HasImage && File.Name != nullptr) Files[Count++] = File;
    }
    Offset = (Offset + Size + 7) & ~7u;
  }
  return Count;
}

// The file whose image Img is: the image itself where it lies in the volume, else the one copy
// the PEI core could have loaded it from (same kind, entry point, section count and size).
// Null when none or more than one fits.
const VolumeFile* FileOf(const Image& Img, const VolumeFile* Files, UINT32 Count, bool* InPlace) {
  const VolumeFile* Found = nullptr;
  for (UINT32 I = 0; I < Count; ++I) {
    const Image& F = Files[I].Img;
    if (F.Header == Img.Header) {
      *InPlace = true;
      return &Files[I];
    }
    if (F.Te == Img.Te && F.Entry == Img.Entry && F.Sections == Img.Sections && F.End - F.Start == Img.End - Img.Start) {
      if (Found != nullptr) return nullptr;
      Found = &Files[I];
    }
  }
  *InPlace = false;
  return Found;
}

bool SameName(const CHAR16* A, const CHAR16* B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

}  // namespace

VOID CheckPcdCallers(VOID* HobList, const PcdShimState& Shim) {
  const CHAR16* Step = u"PEI (a3) every call the shim forwarded is counted and lies in a base PEIM of the PEI volume";
  UINTN Before = FaultCount();
  UINT32 Size = 0;
  auto* R = static_cast<PcdCallerReport*>(FindGuidHobData(HobList, gPcdCallerReportHobGuid, &Size));
  if (!Expect(R != nullptr && Size >= sizeof(PcdCallerReport), Step, u"no caller HOB (no call forwarded)")) return;
  Expect(R->Dropped == 0, Step, u"%u calls found the caller table full", R->Dropped);
  VolumeFile* Files = VolumeFiles;
  UINT32 FileCount = ListPeiVolume(Files);
  Expect(FileCount > 0, Step, u"no PEIM found in the PEI volume at %lx", PeiVolumeBase);

  // Per module, in the order of their first call site.
  const CHAR16* Modules[PcdCallerCapacity];
  UINT64 PerModule[PcdCallerCapacity];
  UINT32 ModuleCount = 0;
  UINT64 Total = 0;
  Say(u"PCD calls forwarded by the shim, by call site (%u sites):", R->Count);
  for (UINT32 I = 0; I < R->Count && I < PcdCallerCapacity; ++I) {
    const PcdCallerEntry& E = R->Entries[I];
    Total += E.Count;
    const CHAR16* Slot = E.Slot < SlotCount ? SlotNames[E.Slot] : u"?";
    Image Img;
    bool InPlace = false;
    const VolumeFile* F = ImageHolding(E.Caller, &Img) ? FileOf(Img, Files, FileCount, &InPlace) : nullptr;
    if (!Expect(F != nullptr, Step, u"call site %08x (%s, token %x) lies in no PEIM of the PEI volume", E.Caller, Slot,
                E.Token)) {
      Say(u"  %u calls of %s(token %x) from %08x: image unknown", E.Count, Slot, E.Token, E.Caller);
      continue;
    }
    // A return address taken inside the shim, not in the service the caller called, lands here.
    Expect(!SameName(F->Name, u"PcdShimPeiReporting"), Step, u"call site %08x lies in the shim itself", E.Caller);
    Say(u"  %s (%s %lx): %u calls of %s(token %x) from image offset %lx", F->Name, InPlace ? u"in place at" : u"loaded at",
        Img.Start, E.Count, Slot, E.Token, E.Caller - Img.Start);
    UINT32 M = 0;
    while (M < ModuleCount && Modules[M] != F->Name) ++M;
    if (M == ModuleCount) {
      Modules[ModuleCount] = F->Name;
      PerModule[ModuleCount++] = 0;
    }
    PerModule[M] += E.Count;
  }
  Expect(Total == Shim.Forwarded, Step, u"the caller table counts %lu calls, the shim forwarded %u", Total, Shim.Forwarded);
  for (UINT32 M = 0; M < ModuleCount; ++M) Say(u"PCD calls by module: %s %lu", Modules[M], PerModule[M]);
  StepDone(Step, Before);
}
