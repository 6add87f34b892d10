/*
 * Moves PE32 and TE images that run in place to a new address by patching the caller's buffer, and
 * works out from stored image bases where a volume was meant to sit. RebaseFile finds the images
 * in one file, hands each to RebaseImage with its final address, and seals the file afterwards.
 * For PE32, ReadPe first maps each relocation to a checked file offset, and Apply then writes
 * through those offsets without further checks. DeriveVolumeBase runs the same address arithmetic
 * backwards, using InspectImage.
 */
#include "Rebase.h"

#include <cstddef>
#include <cstring>

#include "Build.h"
#include "Pi/PiFirmwareFile.h"
#include "Reader.h"
#include "Relocations.h"
#include "TeImage.h"

namespace fwvol {
namespace {

struct Reloc {
  uint64_t Offset;  // in the image bytes
  uint8_t Type;
};

struct PeLayout {
  uint64_t ImageBaseAt;  // file offset of the ImageBase field
  bool Pe32Plus;
  std::vector<Reloc> Relocs;
  uint64_t ImageBase;
  bool RelocsStripped;
  uint32_t SectionAlignment, FileAlignment;
  bool SectionsInPlace;  // every section's file data sits at its address
};

// The image base field and the relocation table of a PE32/PE32+ image, each relocation mapped
// to its file offset through the section table. The headers come from the shared parser; what a
// rebaser writes through (the optional header, the section table, the relocation data) must lie
// in the file.
PeLayout ReadPe(View B) {
  // The second comparison catches a sum that wrapped around 64 bits.
  auto Need = [&](uint64_t At, uint64_t N, const char* What) {
    if (At + N > B.size() || At + N < At) throw Error(std::string("PE image truncated: ") + What);
  };
  te::PeHeaders H;
  std::string Why = te::ParsePeHeaders(B, H);
  if (!Why.empty()) throw Error("PE image: " + Why);
  Need(H.OptionalHeader, H.SizeOfOptionalHeader, "optional header");
  // DirectoryEnd(0) is the end of the first 8-byte directory, so subtracting 8 gives the place
  // where the directories begin.
  const uint64_t OptEnd = H.OptionalHeader + H.SizeOfOptionalHeader;
  // The data directory count is the last field before the directories.
  if (H.DirectoryEnd(0) - 8 > OptEnd) throw Error("PE optional header too small");
  PeLayout L{};
  L.Pe32Plus = H.Plus;
  L.RelocsStripped = H.Characteristics & te::RelocationsStripped;
  L.ImageBaseAt = H.ImageBaseField();
  L.ImageBase = H.ImageBase;
  L.SectionAlignment = H.SectionAlignment;
  L.FileAlignment = H.FileAlignment;
  Need(H.SectionTable, uint64_t(H.NumberOfSections) * sizeof(te::SectionHeader), "section table");
  std::vector<te::SectionHeader> Sections(H.NumberOfSections);
  std::memcpy(Sections.data(), &B[H.SectionTable], Sections.size() * sizeof(te::SectionHeader));
  L.SectionsInPlace = true;
  // A section without file data, such as zero-filled memory, has nothing that could be misplaced
  // and is passed over.
  for (const te::SectionHeader& S : Sections)
    if (S.SizeOfRawData && S.VirtualAddress != S.PointerToRawData) L.SectionsInPlace = false;
  // The whole range must lie in one section's file data. With address 0x1000, raw size 0x200 and
  // file pointer 0x400, address 0x1010 maps to 0x410, but 8 bytes at 0x11FC end at 0x1204 and are
  // refused. The section table itself may point past the file, hence the further check of the
  // result.
  auto FileOffset = [&](uint64_t Rva, uint64_t N) -> uint64_t {
    for (const te::SectionHeader& S : Sections) {
      uint64_t Va = S.VirtualAddress, Raw = S.SizeOfRawData, Ptr = S.PointerToRawData;
      if (Rva >= Va && Rva + N <= Va + Raw) {
        Need(Ptr + (Rva - Va), N, "section data");
        return Ptr + (Rva - Va);
      }
    }
    throw Error("PE relocation target " + Hex(Rva) + " outside the sections' file data");
  };
  // A relocation directory counts only when the optional header holds it.
  if (H.NumberOfRvaAndSizes > 5 && H.DirectoryEnd(5) <= OptEnd && H.BaseRelocation.Size) {
    uint64_t At = FileOffset(H.BaseRelocation.VirtualAddress, H.BaseRelocation.Size);
    std::vector<te::Relocation> Found;
    Why = te::ReadRelocationBlocks(&B[At], H.BaseRelocation.Size, Found);
    if (!Why.empty()) throw Error("PE image: " + Why);
    // Targets are mapped while reading, so a bad one throws before a byte of the image changes.
    for (const te::Relocation& R : Found)
      L.Relocs.push_back({FileOffset(R.Rva, te::RelocationWidth(R.Type)), R.Type});
  }
  return L;
}

// Offsets must come from ReadPe or ParseTe, which have checked them. Delta is unsigned and wraps,
// so a move to a lower address works by the same addition.
void Apply(uint8_t* Image, const std::vector<Reloc>& Relocs, uint64_t Delta) {
  for (const Reloc& R : Relocs) te::Relocate(Image + R.Offset, R.Type, Delta);
}

}  // namespace

ImageInfo InspectImage(uint8_t Type, View Image) {
  ImageInfo Info;
  if (Type == EFI_SECTION_TE) {
    te::TeImage Te;
    std::string Why = te::ParseTe(Bytes(Image.begin(), Image.end()), Te);
    if (!Why.empty()) throw Error("TE image: " + Why);
    Info.ImageBase = Te.Header.ImageBase;
    // A TE image keeps the addresses of the PE image it was made from, whose first StrippedSize
    // bytes gave way to the TE header. BaseOffset is the image base minus the address of the first
    // TE byte, usually negative: 0x28 - 0x1B8 = -0x190.
    Info.BaseOffset = int64_t(sizeof(te::TeHeader)) - Te.Header.StrippedSize;
    Info.HasRelocations = Te.Header.BaseRelocation.Size != 0;
  } else if (Type == EFI_SECTION_PE32) {
    PeLayout L = ReadPe(Image);
    Info.ImageBase = L.ImageBase;
    Info.HasRelocations = !L.Relocs.empty();
    Info.SectionAlignment = L.SectionAlignment;
  } else {
    throw Error("not an image section");
  }
  return Info;
}

// Running in place means that no loader spreads the sections out, so file layout and memory layout
// must agree: equal, nonzero alignments and each section's data at its own address.
void CheckRunsInPlace(View Pe32) {
  PeLayout L = ReadPe(Pe32);
  if (!L.SectionAlignment || L.SectionAlignment != L.FileAlignment || !L.SectionsInPlace)
    throw Error("PE image with section alignment " + Hex(L.SectionAlignment) + " and file alignment " +
                Hex(L.FileAlignment) + (L.SectionsInPlace ? "" : ", sections away from their addresses,") +
                " cannot run in place");
}

void RebaseImage(uint8_t Type, uint8_t* Image, size_t Size, uint64_t Address) {
  View B(Image, Size);
  if (Type == EFI_SECTION_TE) {
    te::TeImage Te;
    std::string Why = te::ParseTe(Bytes(B.begin(), B.end()), Te);
    if (!Why.empty()) throw Error("TE image: " + Why);
    // Address is where the TE header lands, not the image base. For Address 0xFFE00100 and
    // StrippedSize 0x1B8 the base becomes 0xFFDFFF70.
    uint64_t NewBase = Address + sizeof(te::TeHeader) - Te.Header.StrippedSize;
    uint64_t Delta = NewBase - Te.Header.ImageBase;
    std::vector<Reloc> Relocs;
    // ParseTe has put every relocation's target wholly inside the image.
    for (const te::Relocation& R : Te.Relocations)
      if (R.Type != te::RelocationAbsolute) Relocs.push_back({Te.FileOffset(R.Rva), R.Type});
    // Our TE converter keeps every relocation, so an empty table means none is needed.
    Apply(Image, Relocs, Delta);
    Put64(Image + offsetof(te::TeHeader, ImageBase), NewBase);
  } else {
    PeLayout L = ReadPe(B);
    uint64_t Delta = Address - L.ImageBase;
    // A stripped image is still accepted at the very address it was linked for, where nothing
    // needs patching.
    if (L.RelocsStripped && Delta) throw Error("PE image without relocations cannot run at " + Hex(Address));
    if (!L.Pe32Plus && Address > UINT32_MAX) throw Error("PE32 image cannot run above 4 GiB");
    // In place, the file is the memory image, and its first byte sits where a loader would
    // have put it.
    CheckRunsInPlace(B);
    // CheckRunsInPlace has already refused a zero alignment, so this cannot divide by zero. It is
    // also the last check before the first write.
    if (Address % L.SectionAlignment)
      throw Error("PE image cannot run in place at " + Hex(Address) + ": not at its section alignment " +
                  Hex(L.SectionAlignment));
    Apply(Image, L.Relocs, Delta);
    if (L.Pe32Plus) Put64(Image + L.ImageBaseAt, Address);
    else Put32(Image + L.ImageBaseAt, uint32_t(Address));
  }
}

// File types whose images execute from the volume itself, before or without being loaded to
// memory. RebaseFile and DeriveVolumeBase leave the images of other types alone.
bool IsXipFileType(uint8_t Type) {
  return Type == EFI_FV_FILETYPE_SECURITY_CORE || Type == EFI_FV_FILETYPE_PEI_CORE || Type == EFI_FV_FILETYPE_PEIM ||
         Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

// Address is where the file's first byte will sit. Only sections directly in the file are visited,
// since an image inside an encapsulation is not executed from these bytes. A file of another type,
// or one without images, comes back unchanged with an empty list.
std::vector<RebasedImage> RebaseFile(uint8_t* File, uint64_t Size, uint64_t Address) {
  std::vector<RebasedImage> Rebased;
  FileView F = ReadFfs({File, Size});
  if (!IsXipFileType(F.Type)) return Rebased;
  for (const SectionView& S : ReadSections({File + F.HeaderSize, Size - F.HeaderSize}, 0)) {
    if (S.Type != EFI_SECTION_TE && S.Type != EFI_SECTION_PE32) continue;
    uint64_t At = F.HeaderSize + S.Offset + S.HeaderSize;
    RebaseImage(S.Type, File + At, S.Size - S.HeaderSize, Address + At);
    // The base is read back from the patched image, because for a TE image it differs from the
    // address of its first byte.
    Rebased.push_back({S.Type, InspectImage(S.Type, View(File + At, S.Size - S.HeaderSize)).ImageBase});
  }
  // The patched bytes are part of what the file's data checksum covers, so sealing must follow the
  // last image.
  if (!Rebased.empty()) SealFfs(File, Size, F.HeaderSize);
  return Rebased;
}

// Gives nullopt when no such image exists. No Problem is passed to ReadFiles, so a malformed file
// throws instead of leaving a base drawn from half the volume.
std::optional<uint64_t> DeriveVolumeBase(View Volume) {
  std::optional<uint64_t> Base;
  VolumeView V = ReadVolumeHeader(Volume, 0);
  for (const FileView& F : ReadFiles(Volume, V)) {
    if (!IsXipFileType(F.Type)) continue;
    for (const SectionView& S : ReadSections(Volume.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize), 0)) {
      if (S.Type != EFI_SECTION_TE && S.Type != EFI_SECTION_PE32) continue;
      uint64_t At = F.Offset + F.HeaderSize + S.Offset + S.HeaderSize;
      ImageInfo I = InspectImage(S.Type, Volume.subspan(At, S.Size - S.HeaderSize));
      // The image's first byte sits at ImageBase - BaseOffset; taking off its offset in the volume
      // leaves the volume's address. A TE image with base 0xFFDFFF70, BaseOffset -0x190 and offset
      // 0x100 gives 0xFFE00000.
      uint64_t Candidate = I.ImageBase - I.BaseOffset - At;
      if (Base && *Base != Candidate)
        throw Error("the volume's XIP images disagree on its base address (" + Hex(*Base) + ", " + Hex(Candidate) +
                    "); give --base");
      Base = Candidate;
    }
  }
  return Base;
}

}  // namespace fwvol
