#include "Kit.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include "BootFlagPcd.h"
#include "Depex.h"
#include "FileIo.h"
#include "PcdShim.h"
#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "Protocol/BluetoothHc.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
#include "Protocol/UsbIo.h"
#include "Protocol/VariableArch.h"
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"
#include "SetupVariable.h"
#include "Uefi/UefiTables.h"
#include "FirmwareFiles.h"

namespace edk2kit {
namespace {

namespace fs = std::filesystem;

// The package's own identity, fixed so that platforms can name it.
constexpr const char* PackageGuid = "911679E6-CA80-41DE-B348-EDCDDDF49848";

const std::set<std::string> Usages = {"CONSUMES", "SOMETIMES_CONSUMES", "PRODUCES", "SOMETIMES_PRODUCES", "NOTIFY"};

std::string GuidStruct(const EFI_GUID& G) {
  char Buf[128];
  std::snprintf(Buf, sizeof Buf,
                "{ 0x%08X, 0x%04X, 0x%04X, { 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X } }",
                G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

const NamedGuid* FindGuid(const std::string& CName) {
  for (const NamedGuid& G : Guids())
    if (CName == G.CName) return &G;
  return nullptr;
}
const Pcd* FindPcd(const std::string& Name) {
  for (const Pcd& P : Pcds())
    if (Name == P.Name) return &P;
  return nullptr;
}

struct KindFacts {
  const char* ModuleType;
  const char* DepexType;  // the [Binaries] file type of its dependency expression
  fwvol::Phase Phase;
};
KindFacts FactsOf(const Module& M) {
  if (M.Kind == "PEIM") return {"PEIM", "PEI_DEPEX", fwvol::Phase::Pei};
  if (M.Kind == "DXE_DRIVER") return {"DXE_DRIVER", "DXE_DEPEX", fwvol::Phase::Dxe};
  if (M.Kind == "DXE_RUNTIME_DRIVER") return {"DXE_RUNTIME_DRIVER", "DXE_DEPEX", fwvol::Phase::Dxe};
  if (M.Kind == "DXE_SMM_DRIVER") return {"DXE_SMM_DRIVER", "SMM_DEPEX", fwvol::Phase::Mm};
  throw Error(M.Name + ": module kind " + M.Kind + " has no place in the kit");
}

// A module file is a page of text; an image or a copied file is far below this.
constexpr uint64_t MaxModuleFile = 1ull << 20, MaxCopied = 64ull << 20;

void Write(const fs::path& P, const std::string& Text) { fileio::WriteOutput(P.string(), Text); }
void Copy(const std::string& From, const fs::path& To) {
  fileio::WriteOutput(To.string(), fileio::ReadInput(From, MaxCopied, "file"));
}

// A module's name becomes a folder and file names in the package: a plain name, no path parts.
bool PlainName(const std::string& Name) {
  if (Name.empty() || Name[0] == '.' || Name[0] == '-') return false;
  return std::all_of(Name.begin(), Name.end(),
                     [](unsigned char C) { return std::isalnum(C) || C == '_' || C == '-' || C == '.'; });
}

}  // namespace

const std::vector<NamedGuid>& Guids() {
#define STANDARD(name, kind) {#name, name, GuidKind::kind, false}
#define OURS(name, kind) {#name, name, GuidKind::kind, true}
  static const std::vector<NamedGuid> All = {
      STANDARD(gEfiPeiReadOnlyVariable2PpiGuid, Ppi),
      STANDARD(gPcdPpiGuid, Ppi),
      STANDARD(gEfiPeiStallPpiGuid, Ppi),
      STANDARD(gEfiSmmSwDispatch2ProtocolGuid, Protocol),
      STANDARD(gEfiSmmBase2ProtocolGuid, Protocol),
      STANDARD(gEfiSmmAccess2ProtocolGuid, Protocol),
      STANDARD(gEfiFirmwareVolume2ProtocolGuid, Protocol),
      STANDARD(gEfiBluetoothHcProtocolGuid, Protocol),
      STANDARD(gEfiUsbIoProtocolGuid, Protocol),
      STANDARD(gEfiSimpleFileSystemProtocolGuid, Protocol),
      STANDARD(gEfiVariableArchProtocolGuid, Protocol),
      STANDARD(gEfiFileInfoGuid, Guid),
      STANDARD(gEfiEventReadyToBootGuid, Guid),
      STANDARD(gEfiGlobalVariableGuid, Guid),
      OURS(gMessageServicePpiGuid, Ppi),
      OURS(gByteStorePpiGuid, Ppi),
      OURS(gPadStepTriggerPpiGuid, Ppi),
      OURS(gRecordMuxProtocolGuid, Protocol),
      OURS(gRecordProviderProtocolGuid, Protocol),
      OURS(gSmmMuxReadyProtocolGuid, Protocol),
      OURS(gRecordRelayProtocolGuid, Protocol),
      OURS(gRecordSourceProtocolGuid, Protocol),
      OURS(gRecordListHobGuid, Guid),
      OURS(gPcdShimHobGuid, Guid),
      OURS(gSetupVariableGuid, Guid),
      OURS(gPchPlatformTokenSpaceGuid, Guid),
      {"gSadsVariableGuid", SadsVariableGuid, GuidKind::Guid, true},
      {"gVantrelFirmwareFileGuid", VantrelFirmwareFileGuid, GuidKind::Guid, true},
  };
#undef STANDARD
#undef OURS
  return All;
}

const std::vector<Pcd>& Pcds() {
  static const std::vector<Pcd> All = {{"PcdBootFlagWasSet", "BOOLEAN", "FALSE", BootFlagWasSetToken}};
  return All;
}

Module ReadModule(const std::string& Path) {
  fileio::Bytes Text;
  try {
    Text = fileio::ReadInput(Path, MaxModuleFile, "module file");
  } catch (const fileio::Error& E) {
    throw Error(E.what());
  }
  std::istringstream In(std::string(Text.begin(), Text.end()));
  const std::string Q = fileio::Quote(Path);
  Module M;
  std::map<std::string, std::string*> Fields = {{"name", &M.Name},   {"kind", &M.Kind},       {"arch", &M.Arch},
                                                {"guid", &M.Guid},   {"depex", &M.Depex},     {"version", &M.Version},
                                                {"pe32", &M.Pe32}};
  std::string Line, Uses;
  while (std::getline(In, Line)) {
    if (Line.empty()) continue;
    size_t Eq = Line.find('=');
    if (Eq == std::string::npos) throw Error(Q + ": " + fileio::Quote(Line) + " is not key=value");
    std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    if (Key == "uses") {
      Uses = Value;
    } else if (Fields.count(Key)) {
      *Fields[Key] = Value;
    }
  }
  for (auto& [Key, Field] : Fields)
    if (Field->empty()) throw Error(Q + ": no " + Key);
  if (!PlainName(M.Name))
    throw Error(Q + ": module name " + fileio::Quote(M.Name) +
                " is not a plain name (letters, digits, '_', '-' and '.', not first '.' or '-')");
  std::istringstream Items(Uses);
  std::string Item;
  while (Items >> Item) {
    size_t Colon = Item.find(':');
    std::string Usage = Colon == std::string::npos ? "" : Item.substr(0, Colon);
    std::string Name = Colon == std::string::npos ? Item : Item.substr(Colon + 1);
    if (!Usages.count(Usage)) throw Error(Q + ": " + fileio::Quote(Item) + " needs a usage (CONSUMES:, PRODUCES:, NOTIFY:, ...)");
    if (!FindGuid(Name) && !FindPcd(Name)) throw Error(Q + ": " + fileio::Quote(Name) + " is no GUID or PCD the kit knows");
    M.Uses.emplace_back(Usage, Name);
  }
  return M;
}

std::string DecText() {
  std::ostringstream O;
  O << "## @file\n"
       "#  The GUIDs and PCDs of the PCH platform modules delivered as binaries in this package.\n"
       "#  Written by ./build.sh from the modules' own definitions; do not edit.\n"
       "##\n\n"
       "[Defines]\n"
       "  DEC_SPECIFICATION              = 0x00010005\n"
       "  PACKAGE_NAME                   = " << PackageName << "\n"
       "  PACKAGE_GUID                   = " << PackageGuid << "\n"
       "  PACKAGE_VERSION                = 1.0\n";
  for (auto [Kind, Section] : {std::pair{GuidKind::Guid, "Guids"}, {GuidKind::Ppi, "Ppis"}, {GuidKind::Protocol, "Protocols"}}) {
    O << "\n[" << Section << "]\n";
    for (const NamedGuid& G : Guids())
      if (G.Ours && G.Kind == Kind) O << "  " << G.CName << " = " << GuidStruct(G.Value) << "\n";
  }
  // The modules call the PCD PPI by token number, so the entry is dynamic with a fixed token.
  O << "\n[PcdsDynamic, PcdsDynamicEx]\n";
  for (const Pcd& P : Pcds()) {
    char Token[16];
    std::snprintf(Token, sizeof Token, "0x%08X", unsigned(P.Token));
    O << "  " << TokenSpace << "." << P.Name << "|" << P.Default << "|" << P.Type << "|" << Token << "\n";
  }
  return O.str();
}

std::string InfText(const Module& M) {
  KindFacts K = FactsOf(M);
  std::ostringstream O;
  O << "## @file\n"
       "#  " << M.Name << ", delivered as a binary. Written by ./build.sh; do not edit.\n"
       "##\n\n"
       "[Defines]\n"
       "  INF_VERSION                    = 0x00010017\n"
       "  BASE_NAME                      = " << M.Name << "\n"
       "  FILE_GUID                      = " << M.Guid << "\n"
       "  MODULE_TYPE                    = " << K.ModuleType << "\n"
       "  VERSION_STRING                 = " << M.Version << "\n";
  // SMM drivers are dispatched by the SMM core of PI 1.1 and later only.
  if (M.Kind == "DXE_SMM_DRIVER") O << "  PI_SPECIFICATION_VERSION       = 0x0001000A\n";
  O << "\n[Packages]\n  MdePkg/MdePkg.dec\n  " << PackageName << "/" << PackageName << ".dec\n";
  O << "\n[Binaries." << M.Arch << "]\n"
    << "  PE32|" << M.Name << ".efi|*\n"
    << "  " << K.DepexType << "|" << M.Name << ".depex|*\n"
    << "  UI|" << M.Name << ".ui|*\n"
    << "  VER|" << M.Name << ".ver|*\n";
  for (auto [Kind, Section] : {std::pair{GuidKind::Protocol, "Protocols"}, {GuidKind::Ppi, "Ppis"}, {GuidKind::Guid, "Guids"}}) {
    std::string Lines;
    for (auto& [Usage, Name] : M.Uses) {
      const NamedGuid* G = FindGuid(Name);
      if (G && G->Kind == Kind) Lines += "  " + std::string(G->CName) + std::string(std::max<size_t>(1, 40 - Name.size()), ' ') + "## " + Usage + "\n";
    }
    if (!Lines.empty()) O << "\n[" << Section << "]\n" << Lines;
  }
  std::string PcdLines;
  for (auto& [Usage, Name] : M.Uses)
    if (FindPcd(Name)) PcdLines += "  " + std::string(TokenSpace) + "." + Name + "  ## " + Usage + "\n";
  if (!PcdLines.empty()) O << "\n[Pcd]\n" << PcdLines;
  O << "\n[Depex]\n  # In " << M.Name << ".depex, compiled from: " << M.Depex << "\n";
  return O.str();
}

void WriteKit(const std::string& OutDir, const std::vector<Module>& Modules, const std::map<std::string, std::string>& Notes,
              const std::vector<std::string>& Files) {
  // Everything that can be refused is refused before the package folder is touched: the new
  // package is built beside the old one and takes its place only when it is whole.
  std::set<std::string> Names;
  for (const Module& M : Modules) {
    if (!PlainName(M.Name)) throw Error("module name " + fileio::Quote(M.Name) + " is not a plain name");
    if (!Names.insert(M.Name).second) throw Error("module " + M.Name + " is given twice");
    FactsOf(M);
  }
  for (auto& [Name, Path] : Notes)
    if (!Names.count(Name)) throw Error("a note for " + fileio::Quote(Name) + ", which is not in the kit");
  std::set<std::string> Copied;
  for (const std::string& F : Files)
    if (!Copied.insert(fs::path(F).filename().string()).second)
      throw Error("two files named " + fileio::Quote(fs::path(F).filename().string()) + " for the package's folder");
  fs::create_directories(OutDir);
  fileio::StagedFolder Staged((fs::path(OutDir) / PackageName).string());
  fs::path Package = Staged.Path();
  Write(Package / (std::string(PackageName) + ".dec"), DecText());
  for (const std::string& F : Files) Copy(F, Package / fs::path(F).filename());
  for (const Module& M : Modules) {
    fs::path Dir = Package / M.Name;
    fs::create_directory(Dir);
    Write(Dir / (M.Name + ".inf"), InfText(M));
    Copy(M.Pe32, Dir / (M.Name + ".efi"));
    fwvol::Bytes Depex = fwvol::CompileDepex(M.Depex, FactsOf(M).Phase);
    fileio::WriteOutput((Dir / (M.Name + ".depex")).string(), Depex);
    // EDK2 reads UI and version files as plain text.
    Write(Dir / (M.Name + ".ui"), M.Name);
    Write(Dir / (M.Name + ".ver"), M.Version);
    auto Note = Notes.find(M.Name);
    if (Note != Notes.end()) Copy(Note->second, Dir / "README.md");
  }
  Staged.Commit();
}

}  // namespace edk2kit
