/*
 * Funnels the reports of three boot phases into Route, which validates debug strings and files
 * them by module. The static callbacks get no pointer to the router from their callers, so they
 * find it through Current, which is set before they are put in place. Debug data passes
 * DebugString first, and only then is its leading name checked against the platform's modules. The
 * platform must outlive the router, whose destructor puts the earlier PEI service back.
 */
#include "status/StatusCodeRouter.h"

#include <cstring>

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace {

StatusCodeRouter* Current = nullptr;

// Debug-string data as the PI layout has it: an ASCII string that ends within the data block.
std::string DebugString(const char* Phase, const EFI_STATUS_CODE_DATA* Data) {
  const std::string Where = std::string(Phase) + " status-code report";
  if (Data == nullptr) RaiseDefect(Where + ": EFI_DEBUG_CODE without data");
  // The header is checked before the type, and the type before the string fields, because each
  // step decides how the following bytes may be read.
  if (Data->HeaderSize != sizeof(EFI_STATUS_CODE_DATA))
    RaiseDefect(Where + ": data header size " + std::to_string(Data->HeaderSize) + ", not " +
                std::to_string(sizeof(EFI_STATUS_CODE_DATA)));
  if (std::memcmp(&Data->Type, &gEfiStatusCodeDataTypeStringGuid, sizeof(EFI_GUID)) != 0)
    RaiseDefect(Where + ": EFI_DEBUG_CODE data of type " + GuidName(Data->Type) + ", not string data");
  // Size counts only what follows the header, so Fixed is the string type plus the string pointer,
  // padding included: 32 - 20 = 12 bytes on a 64-bit host. "Hello" with its terminator then needs
  // a Size of at least 18.
  const size_t Fixed = sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA);
  if (Data->Size < Fixed) RaiseDefect(Where + ": string data of " + std::to_string(Data->Size) + " bytes");
  const auto* String = reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA*>(Data);
  if (String->StringType != EfiStringAscii)
    RaiseDefect(Where + ": string type " + std::to_string(String->StringType) + ", not ASCII");
  if (String->String.Ascii == nullptr) RaiseDefect(Where + ": null string");
  // The text lies within the block the size announces, terminator included.
  const char* Begin = reinterpret_cast<const char*>(Data) + sizeof(EFI_STATUS_CODE_DATA);
  const char* End = Begin + Data->Size;
  const char* Text = String->String.Ascii;
  // Also guarantees that the search below gets a positive length and stays within the block.
  if (Text < Begin + Fixed || Text >= End) RaiseDefect(Where + ": the string lies outside the announced data");
  const void* Terminator = std::memchr(Text, 0, size_t(End - Text));
  if (Terminator == nullptr) RaiseDefect(Where + ": the string does not end within the announced data");
  // Copies the text, so the line outlives the reporter's buffer.
  return std::string(Text, static_cast<const char*>(Terminator));
}

}  // namespace

StatusCodeRouter::StatusCodeRouter(Platform& P) : Platform_(P) {
  if (Current != nullptr) RaiseDefect("a second status-code router on one platform");
  Current = this;
  Platform::Scope S(P, "");
  PeiSlotBefore_ = (*P.Pei().Services())->ReportStatusCode;
  P.Pei().SetReportStatusCode(reinterpret_cast<EFI_PEI_SERVICE>(&PeiReport));
  P.Dxe().InstallProtocolInterface(&DxeHandle_, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE, &Dxe_);
  P.Smm().Smst()->SmmInstallProtocolInterface(&SmmHandle_, &gEfiMmStatusCodeProtocolGuid, EFI_NATIVE_INTERFACE, &Smm_);
}

StatusCodeRouter::~StatusCodeRouter() {
  Platform_.Pei().SetReportStatusCode(PeiSlotBefore_);
  Current = nullptr;
}

std::vector<std::string> StatusCodeRouter::LinesOf(const std::string& Module) const {
  std::vector<std::string> Out;
  for (const auto& L : Lines_)
    if (L.Module == Module) Out.push_back(L.Text);
  return Out;
}

EFI_STATUS StatusCodeRouter::Route(const char* Phase, EFI_STATUS_CODE_TYPE Type, const EFI_STATUS_CODE_DATA* Data) {
  // The type also carries severity bits; the mask drops them, so debug reports of every severity
  // are taken.
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) != EFI_DEBUG_CODE) {
    ++OtherReports_;
    return EFI_SUCCESS;
  }
  std::string Text = DebugString(Phase, Data);
  // Each line names its module; a line of another module's name, or none, is misattributed.
  size_t Colon = Text.find(": ");
  // "FooDxe: ready" gives "FooDxe". "FooDxe:ready" has no colon followed by a space, so the name
  // is empty and the report is a defect.
  std::string Module = Colon == std::string::npos ? "" : Text.substr(0, Colon);
  if (Module.empty() || !Platform_.IsModule(Module))
    RaiseDefect(std::string(Phase) + " status-code report \"" + Text + "\" does not begin with a loaded module's name");
  Lines_.push_back({Phase, Module, Text});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StatusCodeRouter::PeiReport(const EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE Type,
                                              EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                              const EFI_STATUS_CODE_DATA* Data) {
  return Current->Route("PEI", Type, Data);
}

EFI_STATUS EFIAPI StatusCodeRouter::DxeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                              EFI_STATUS_CODE_DATA* Data) {
  return Current->Route("DXE", Type, Data);
}

EFI_STATUS EFIAPI StatusCodeRouter::SmmReport(const EFI_MM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                              EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                              EFI_STATUS_CODE_DATA* Data) {
  // Catches a caller that passes anything but the installed instance. The DXE protocol's call has
  // no This to check.
  if (This != &Current->Smm_) RaiseDefect("MM status code protocol called with another This");
  return Current->Route("SMM", Type, Data);
}

}  // namespace emu
