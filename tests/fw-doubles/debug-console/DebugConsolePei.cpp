// DebugConsolePei: registers with the PEI status-code router and prints debug-string reports. At
// the end of PEI it names each of our PEI modules that never ran and the GUIDs its dependency
// expression lacked (DispatchCheck.h).
#include "ConsoleLine.h"
#include "DispatchCheck.h"
#include "Library/BaseLib.h"
#include "Library/PeiEntry.h"
#include "Pi/PiFirmwareFile.h"
#include "ShippedModules.h"

namespace {

EFI_STATUS EFIAPI OnReport(const EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32,
                           const EFI_GUID*, const EFI_STATUS_CODE_DATA* Data) {
  console::WriteReport(Type, Data);
  return EFI_SUCCESS;
}

const dispatch::ShippedModule* OurPeim(const EFI_GUID& File) {
  for (const auto& M : dispatch::ShippedModules)
    if (M.Type == dispatch::FileType::peim && CompareGuid(&M.File, &File)) return &M;
  return nullptr;
}

// Every PEIM of ours in the volumes the core knows, judged by its dependency expression now that
// the dispatcher has run all it could.
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  const EFI_PEI_SERVICES* S = *PeiServices;
  auto NextVolume = reinterpret_cast<EFI_PEI_FFS_FIND_NEXT_VOLUME2>(S->FfsFindNextVolume);
  auto NextFile = reinterpret_cast<EFI_PEI_FFS_FIND_NEXT_FILE2>(S->FfsFindNextFile);
  auto FindSection = reinterpret_cast<EFI_PEI_FFS_FIND_SECTION_DATA2>(S->FfsFindSectionData);
  auto FileInfo = reinterpret_cast<EFI_PEI_FFS_GET_FILE_INFO2>(S->FfsGetFileInfo);
  UINTN Ours = 0, NotRun = 0;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  for (UINTN Instance = 0; !EFI_ERROR(NextVolume(PeiServices, Instance, &Volume)); ++Instance) {
    EFI_PEI_FILE_HANDLE File = nullptr;
    while (!EFI_ERROR(NextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File))) {
      EFI_FV_FILE_INFO Info;
      if (EFI_ERROR(FileInfo(File, &Info))) continue;
      const dispatch::ShippedModule* Module = OurPeim(Info.FileName);
      if (Module == nullptr) continue;
      ++Ours;
      VOID* Data = nullptr;
      if (EFI_ERROR(FindSection(PeiServices, EFI_SECTION_PEI_DEPEX, File, &Data))) continue;  // runs unconditionally
      // The section's size is in the common header in front of its data.
      const UINT8* Header = static_cast<const UINT8*>(Data) - 4;
      const UINTN SectionSize = UINTN(Header[0]) | UINTN(Header[1]) << 8 | UINTN(Header[2]) << 16;
      if (SectionSize < 4 || SectionSize == 0xFFFFFF) continue;
      auto Verdict = dispatch::Evaluate(static_cast<const UINT8*>(Data), SectionSize - 4, [&](const EFI_GUID& G) {
        VOID* Ppi = nullptr;
        return !EFI_ERROR(S->LocatePpi(PeiServices, &G, 0, nullptr, &Ppi));
      });
      if (Verdict.Readable && Verdict.Holds) continue;
      ++NotRun;
      dispatch::WriteNotRun("Dispatch", Module->Name, Verdict, console::Put);
    }
  }
  if (NotRun == 0) {
    dispatch::WriteText("Dispatch: end of PEI: every PEI module of ours here ran (", console::Put);
    dispatch::WriteDecimal(Ours, console::Put);
    dispatch::WriteText(" found)\r\n", console::Put);
  }
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR EndOfPei = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            &gEfiEndOfPeiSignalPpiGuid, OnEndOfPei};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Found = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiRscHandlerPpiGuid, 0, nullptr, &Found);
  if (!EFI_ERROR(Status)) Status = static_cast<EFI_PEI_RSC_HANDLER_PPI*>(Found)->Register(OnReport);
  console::WriteStarted("DebugConsolePei", Status);
  // The report of modules that never ran is the console's too: it needs no router.
  (*PeiServices)->NotifyPpi(PeiServices, &EndOfPei);
  return Status;
}
