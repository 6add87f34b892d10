// The SMM core: the SMM system table over SMRAM pool, the SMM protocol database with its
// synchronous notifications, the SMM base and access protocols in the boot-services database,
// and the software-SMI dispatcher that a write of port 0xB2 sets off.
//
// SMM code may use boot and runtime services only while its own entry point runs. Whenever the
// core runs SMM code outside such an entry point (an SMI handler, a notification, an operation a
// test calls as SMM code), a boot or runtime service call is an SMM call-out and a defect.
//
// By file: SmmCore.cpp, the tables, running SMM code, software SMIs, SMRAM pool, the base and
// access protocols; SmmDatabase.cpp, the protocol database with its notifications and the
// software-SMI registrations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pi/PiSmmCis.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
#include "bus/IoPorts.h"
#include "core/CoreHost.h"
#include "core/SmmBootServices.h"
#include "smm/SmramPool.h"

namespace emu {


constexpr uint64_t ApmControlPort = 0xB2;
// PhysicalStart of each SMRAM range lies this far above its CpuStart, well clear of the arena, so
// that a driver which tests addresses against PhysicalStart misses every SMRAM buffer.
constexpr uint64_t SmramPhysicalOffset = 1ULL << 36;
constexpr uint64_t ApmStatusPort = 0xB3;

struct SmmInterfaceRecord {
  EFI_GUID Guid;
  void* Interface;
  uint64_t Installed;  // when it was installed: a protocol's instances are kept in this order
};

struct SmmHandleRecord {
  uint64_t Magic;
  uint64_t Id;
  bool Live = true;
  std::vector<SmmInterfaceRecord> Protocols;
};

struct SmmNotifyRecord {
  uint64_t Magic;
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;
  std::string Owner;
  bool Live = true;
};

struct SwHandlerRecord {
  uint64_t Magic;
  uint64_t Id;
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  EFI_SMM_SW_REGISTER_CONTEXT Context;  // the dispatcher's own copy, handed to the handler
  std::string Owner;
  bool Live = true;
};

struct SwSmiDispatch {
  uint8_t Value;
  std::string Handler;  // owner of the handler that ran
  EFI_STATUS Status;
};

class SmmCore {
 public:
  // Its base and access protocols go into the boot-services database of Dxe; its APM ports are
  // among Ports.
  SmmCore(CoreHost& Host, SmmBootServices& Dxe, IoPorts& Ports);
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  EFI_SMM_SYSTEM_TABLE2* Smst() { return &Smst_; }
  SmramPool& Pool() { return Pool_; }
  const std::vector<EFI_SMRAM_DESCRIPTOR>& Ranges() const { return Ranges_; }
  bool InSmm() const { return SmmDepth_ > 0 || !EntriesRunning_.empty(); }

  // Runs Body as SMM code of Module outside any entry point, as an SMI handler or a protocol
  // operation runs: boot and runtime services are out of bounds for it.
  void RunInSmm(const std::string& Module, const std::function<void()>& Body);
  // Writes Value to port 0xB2 as Source would; the dispatcher runs the handlers registered for it.
  void RaiseSwSmi(uint8_t Value, const std::string& Source = "SmiSource");
  const std::vector<SwSmiDispatch>& Dispatches() const { return Dispatches_; }
  // Runs the handler registered for Value as the dispatcher does, but hands it Context instead of
  // the registered one: for handlers that look at the context they are given.
  EFI_STATUS RunSwHandlerWith(uint8_t Value, const EFI_SMM_SW_REGISTER_CONTEXT& Context);

  // Host-side views. HandlesWith answers in the protocol's installation order, as SmmLocateHandle.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Guid) const;
  void* InterfaceOn(EFI_HANDLE Handle, const EFI_GUID& Guid) const;
  size_t LiveNotifies(const EFI_GUID& Guid) const;
  size_t LiveSwHandlers(uint8_t Value) const;

  // The platform brackets an SMM image's entry point with these; an image whose entry failed
  // must leave nothing behind that points into it.
  void BeginEntry(std::string Module) { EntriesRunning_.push_back(std::move(Module)); }
  void EndEntry() { EntriesRunning_.pop_back(); }
  void CheckNothingPointsInto(const std::string& Name, const std::function<bool(const void*)>& InImage) const;
  // The base and access protocols are boot-services protocols: SMM code outside its entry point
  // that calls one makes an SMM call-out.
  void CheckBootServicesProtocolCall(const char* Function) const { Dxe_.CheckNoSmmCallOut(Function); }

  // The service implementations. The table entries call these on the active core.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer);
  EFI_STATUS FreePool(void* Buffer);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                      void* Interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, void** Registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key, UINTN* BufferSize,
                          EFI_HANDLE* Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface);
  EFI_STATUS SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Function, EFI_SMM_SW_REGISTER_CONTEXT* Context,
                        EFI_HANDLE* DispatchHandle);
  EFI_STATUS SwUnRegister(EFI_HANDLE DispatchHandle);
  EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** Smst);
  EFI_STATUS GetCapabilities(UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map);

 private:
  class CodeScope;
  SmmHandleRecord* Handle(EFI_HANDLE Handle) const;
  void* Interface(const SmmHandleRecord* Handle, const EFI_GUID& Guid) const;
  bool EntryRunningFor(const void* Function) const;
  void DispatchSwSmi(uint8_t Value);
  bool Fail(const char* Service);
  void TraceProtocol(const char* What, const EFI_GUID& Guid, const SmmHandleRecord* Handle, EFI_STATUS Status);

  CoreHost& Host_;
  SmmBootServices& Dxe_;
  IoPorts& Ports_;
  SmramPool Pool_;
  std::vector<EFI_SMRAM_DESCRIPTOR> Ranges_;
  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  EFI_SMM_BASE2_PROTOCOL Base2_{};
  EFI_SMM_ACCESS2_PROTOCOL Access2_{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch_{};
  EFI_HANDLE Base2Handle_ = nullptr;
  EFI_HANDLE Access2Handle_ = nullptr;
  EFI_HANDLE SwDispatchHandle_ = nullptr;
  std::vector<std::unique_ptr<SmmHandleRecord>> Handles_;
  std::vector<std::unique_ptr<SmmNotifyRecord>> Notifies_;
  std::vector<std::unique_ptr<SwHandlerRecord>> SwHandlers_;
  std::vector<SwSmiDispatch> Dispatches_;
  std::vector<std::string> EntriesRunning_;
  int SmmDepth_ = 0;
  uint64_t NextHandleId_ = 1;
  uint64_t NextSwId_ = 1;
  uint64_t NextInstall_ = 1;
};

}  // namespace emu
