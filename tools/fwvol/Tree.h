// The whole tree of an image, for listing, extracting and finding where to insert.
#pragma once

#include <memory>

#include "Lzma.h"
#include "Reader.h"

namespace fwvol {

struct VolumeNode;
struct SectionNode {
  SectionView V;
  std::string Detail;  // UI name, version, decoded depex, image base
  std::vector<SectionNode> Children;
  std::vector<VolumeNode> Volumes;
  std::shared_ptr<const Bytes> Decoded;  // LZMA data, decompressed
  View Body;                             // section data (in the image or in Decoded of a parent)
  std::string Error;
};
struct FileNode {
  FileView V;
  std::string Ui;
  std::vector<SectionNode> Sections;
  View Bytes_;  // the whole file
  std::string Error;
};
struct VolumeNode {
  VolumeView V;
  std::vector<FileNode> Files;
  uint64_t FreeStart = 0;
  bool FreeClean = true;
  bool InDecoded = false;  // offsets are in decompressed data
  bool OtherFileSystem = false;  // not FFS (a variable store, say): listed, its contents not read
  std::string Error;
};
struct ImageTree {
  std::vector<VolumeNode> Volumes;
  std::vector<FileNode> LoneFiles;  // an .ffs file given alone
  std::vector<std::string> Errors;
  uint64_t BudgetPeak = 0;  // the most of the walk's budget it held at once
  bool Clean() const;  // no error, every checksum valid
};
// Budget bounds what one walk holds: what it decompresses and the records it keeps (see Lzma.h).
ImageTree ReadImage(View Image, uint64_t Budget = DefaultDecodeBudget);
// Depth first through nested and decompressed volumes: the first live, non-pad file of a GUID,
// the first volume of a name, the first section of a type (GUID-defined sections entered).
const FileNode* FindFile(const std::vector<VolumeNode>& Volumes, const EFI_GUID& G);
const VolumeNode* FindVolume(const std::vector<VolumeNode>& Volumes, const EFI_GUID& Name);
const SectionNode* FindSection(const std::vector<SectionNode>& Sections, uint8_t Type);

}  // namespace fwvol
