/*
 * Compares two FFS files and sorts what differs into real differences and allowed ones. Read
 * parses each file into Facts, setting aside the pad sections before an image and keeping just
 * their count. CompareFfs then holds the two Facts together, the file header first and then the
 * remaining sections pair by pair. Input that cannot be parsed as one FFS file throws, while a
 * difference becomes a line of text in the returned Comparison.
 */
#include "Compare.h"

#include "Build.h"
#include "Pi/PiFirmwareFile.h"
#include "Tree.h"

namespace edk2kit {
namespace {

using fwvol::Bytes;
using fwvol::View;

struct Facts {
  fwvol::FileView File;
  std::vector<std::pair<uint8_t, View>> Sections;  // type and body, pads left out
  int Pads = 0;
};

// Throws on the first parse error and unless there is exactly one file, so CompareFfs works on
// complete Facts. Whose tells the reader of the message which side failed.
Facts Read(View Ffs, const char* Whose) {
  fwvol::ImageTree Tree = fwvol::ReadImage(Ffs);
  if (!Tree.Errors.empty()) throw fwvol::Error(std::string(Whose) + " file: " + Tree.Errors.front());
  if (Tree.LoneFiles.size() != 1) throw fwvol::Error(std::string(Whose) + " file is not one FFS file");
  const fwvol::FileNode& F = Tree.LoneFiles.front();
  if (!F.Error.empty()) throw fwvol::Error(std::string(Whose) + " file: " + F.Error);
  Facts Out{F.V, {}};
  for (size_t I = 0; I < F.Sections.size(); ++I) {
    const fwvol::SectionNode& S = F.Sections[I];
    // A raw section counts as a pad only directly before a PE32 or TE section. Raw, TE gives one
    // pad, while a raw section at the end or before another type stays in Sections and is
    // compared.
    bool BeforeImage = I + 1 < F.Sections.size() &&
                       (F.Sections[I + 1].V.Type == EFI_SECTION_PE32 || F.Sections[I + 1].V.Type == EFI_SECTION_TE);
    if (S.V.Type == EFI_SECTION_RAW && BeforeImage) {
      ++Out.Pads;
      continue;
    }
    Out.Sections.emplace_back(S.V.Type, S.Body);
  }
  return Out;
}

std::string SectionList(const Facts& F) {
  std::string Out;
  for (auto& [Type, Body] : F.Sections) Out += (Out.empty() ? "" : ", ") + std::string(fwvol::SectionTypeName(Type));
  return Out;
}

// When one body is the start of the other, the offset is the shorter length: bodies of 4 and 6
// bytes that agree in the first 4 differ at offset 4.
std::string FirstDifference(View A, View B) {
  size_t I = 0;
  while (I < A.size() && I < B.size() && A[I] == B[I]) ++I;
  return std::to_string(A.size()) + " and " + std::to_string(B.size()) + " bytes, first difference at offset " +
         fwvol::Hex(I);
}

}  // namespace

// An empty relocation directory's address in two TE images: the only bytes allowed to differ.
bool OnlyEmptyRelocationAddressDiffers(View A, View B) {
  constexpr size_t Address = 0x18, Size = 0x1C, Header = 0x28;
  // The length check comes first, as the reads below need the whole 0x28-byte header in both
  // images.
  if (A.size() != B.size() || A.size() < Header) return false;
  if (fwvol::Le32(&A[Size]) != 0 || fwvol::Le32(&B[Size]) != 0) return false;
  // Differences at offsets 0x18 to 0x1B pass; one at 0x17 or 0x1C onwards does not.
  for (size_t I = 0; I < A.size(); ++I)
    if (A[I] != B[I] && (I < Address || I >= Address + 4)) return false;
  return true;
}

Comparison CompareFfs(View OursBytes, View TheirsBytes) {
  Facts Ours = Read(OursBytes, "our"), Theirs = Read(TheirsBytes, "their");
  Comparison C;
  std::vector<std::string>& Out = C.Differences;
  if (!fwvol::SameGuid(Ours.File.Name, Theirs.File.Name))
    Out.push_back("file GUID: ours " + fwvol::FormatGuid(Ours.File.Name) + ", theirs " + fwvol::FormatGuid(Theirs.File.Name));
  if (Ours.File.Type != Theirs.File.Type)
    Out.push_back("file type: ours " + std::string(fwvol::FileTypeName(Ours.File.Type)) + ", theirs " +
                  fwvol::FileTypeName(Theirs.File.Type));
  // The complement is an int, so it is cut back to the attribute byte. Attributes 0x40 and 0x48
  // differ in alignment bits only and end up in Allowed.
  uint8_t Kept = uint8_t(~(FFS_ATTRIB_DATA_ALIGNMENT | FFS_ATTRIB_DATA_ALIGNMENT_2));
  if ((Ours.File.Attributes & Kept) != (Theirs.File.Attributes & Kept))
    Out.push_back("file attributes: ours " + fwvol::Hex(Ours.File.Attributes) + ", theirs " + fwvol::Hex(Theirs.File.Attributes));
  else if (Ours.File.Attributes != Theirs.File.Attributes)
    C.Allowed.push_back("data alignment " + std::to_string(fwvol::FileAlignmentOf(Ours.File.Attributes)) + " (ours), " +
                        std::to_string(fwvol::FileAlignmentOf(Theirs.File.Attributes)) + " (theirs)");
  if (Ours.Pads != Theirs.Pads)
    C.Allowed.push_back("pad sections " + std::to_string(Ours.Pads) + " (ours), " + std::to_string(Theirs.Pads) + " (theirs)");
  if (!Ours.File.HeaderChecksumOk || !Ours.File.DataChecksumOk) Out.push_back("our file's checksums do not hold");
  if (!Theirs.File.HeaderChecksumOk || !Theirs.File.DataChecksumOk) Out.push_back("their file's checksums do not hold");
  // With unequal counts, pairing by position would match unrelated sections, so both lists are
  // reported and the bodies are not compared.
  if (Ours.Sections.size() != Theirs.Sections.size()) {
    Out.push_back("sections: ours " + SectionList(Ours) + "; theirs " + SectionList(Theirs));
    return C;
  }
  for (size_t I = 0; I < Ours.Sections.size(); ++I) {
    auto& [OurType, OurBody] = Ours.Sections[I];
    auto& [TheirType, TheirBody] = Theirs.Sections[I];
    // The number counts from 1 with pads left out, so it can be lower than the section's place in
    // the file.
    std::string Where = "section " + std::to_string(I + 1) + " (" + fwvol::SectionTypeName(OurType) + ")";
    if (OurType != TheirType) {
      Out.push_back(Where + ": theirs is " + fwvol::SectionTypeName(TheirType));
    } else if (std::equal(OurBody.begin(), OurBody.end(), TheirBody.begin(), TheirBody.end())) {
    } else if (OurType == EFI_SECTION_TE && OnlyEmptyRelocationAddressDiffers(OurBody, TheirBody)) {
      C.Allowed.push_back("TE header: empty relocation directory at " + fwvol::Hex(fwvol::Le32(&OurBody[0x18])) +
                          " (ours), " + fwvol::Hex(fwvol::Le32(&TheirBody[0x18])) + " (theirs)");
    } else {
      Out.push_back(Where + ": " + FirstDifference(OurBody, TheirBody));
    }
  }
  return C;
}

}  // namespace edk2kit
