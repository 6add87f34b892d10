// The platform's status-code router: the PEI services' ReportStatusCode, the status code runtime
// protocol in the boot-services database and the MM status code protocol in the SMM database.
// It keeps every debug-string report as a line; reports of other kinds are counted. Malformed
// debug data, and a line that does not begin with the name of a loaded module, stop the boot.
#pragma once

#include <string>
#include <vector>

#include "Pi/PiStatusCode.h"

namespace emu {

class Platform;

struct ReportLine {
  std::string Phase;   // "PEI", "DXE" or "SMM"
  std::string Module;  // the module the line names
  std::string Text;    // the whole line, module name included
};

class StatusCodeRouter {
 public:
  // Attaches to the PEI and DXE cores and, bringing it up, the SMM core. One router at a time.
  explicit StatusCodeRouter(Platform& P);
  ~StatusCodeRouter();
  StatusCodeRouter(const StatusCodeRouter&) = delete;
  StatusCodeRouter& operator=(const StatusCodeRouter&) = delete;

  const std::vector<ReportLine>& Lines() const { return Lines_; }
  // The lines one module reported, in order.
  std::vector<std::string> LinesOf(const std::string& Module) const;
  size_t OtherReports() const { return OtherReports_; }

 private:
  static EFI_STATUS EFIAPI PeiReport(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                     EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                     const EFI_STATUS_CODE_DATA* Data);
  static EFI_STATUS EFIAPI DxeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
  static EFI_STATUS EFIAPI SmmReport(const EFI_MM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                     EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                     EFI_STATUS_CODE_DATA* Data);
  EFI_STATUS Route(const char* Phase, EFI_STATUS_CODE_TYPE Type, const EFI_STATUS_CODE_DATA* Data);

  Platform& Platform_;
  EFI_STATUS_CODE_PROTOCOL Dxe_{DxeReport};
  EFI_MM_STATUS_CODE_PROTOCOL Smm_{SmmReport};
  EFI_PEI_SERVICE PeiSlotBefore_ = nullptr;
  EFI_HANDLE DxeHandle_ = nullptr;
  EFI_HANDLE SmmHandle_ = nullptr;
  std::vector<ReportLine> Lines_;
  size_t OtherReports_ = 0;
};

}  // namespace emu
