// The EDK2 package of our binary modules: what each shipped module states of itself (the
// firmware build's <Name>.module files), the GUIDs and PCDs they name, and the writer of the
// package (a .dec, and per module a binary .inf with the files it names).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Bytes.h"

namespace edk2kit {

using fwvol::Error;

// One shipped module as the firmware build describes it.
struct Module {
  std::string Name, Kind, Arch, Guid, Depex, Version;
  std::string Pe32;  // the linked image: EDK2 makes TE sections itself from a PE32
  std::vector<std::pair<std::string, std::string>> Uses;  // usage, C name (or PCD name)
};
Module ReadModule(const std::string& Path);

enum class GuidKind { Protocol, Ppi, Guid };
struct NamedGuid {
  const char* CName;
  EFI_GUID Value;
  GuidKind Kind;
  bool Ours;  // declared by our .dec; the others are standard ones of EDK2's MdePkg
};
// Every GUID a module may name, its value taken from the header that defines it.
const std::vector<NamedGuid>& Guids();

struct Pcd {
  const char* Name;
  const char* Type;
  const char* Default;
  UINTN Token;
};
const std::vector<Pcd>& Pcds();

constexpr const char* PackageName = "PchModulesPkg";
constexpr const char* TokenSpace = "gPchPlatformTokenSpaceGuid";

// The text of the package's .dec and of one module's .inf.
std::string DecText();
std::string InfText(const Module& M);

// Writes OutDir/PchModulesPkg/: the .dec, and per module its folder with the .inf, the image,
// the dependency expression, UI and version files; Notes maps a module to a README copied beside,
// and Files are copied into the package's folder as they are (the FDF rules, say).
void WriteKit(const std::string& OutDir, const std::vector<Module>& Modules,
              const std::map<std::string, std::string>& Notes, const std::vector<std::string>& Files);

}  // namespace edk2kit
