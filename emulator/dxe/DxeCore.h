// The DXE core: system table, boot services and runtime services over a strict model of
// handles, protocols, events, task priority, pool, variables and the configuration table.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/LoadedImage.h"
#include "Uefi/UefiTables.h"
#include "core/CoreHost.h"
#include "core/Pool.h"
#include "core/SmmBootServices.h"
#include "core/VariableStore.h"

namespace emu {

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct InterfaceRecord {
  EFI_GUID Guid;
  void* Interface;
  std::vector<OpenRecord> Opens;
  uint64_t Installed = 0;  // when the interface was installed, renewed by a reinstall
};

struct HandleRecord {
  uint64_t Magic;
  uint64_t Id;
  bool Live = true;
  std::vector<InterfaceRecord> Protocols;
};

struct EventRecord {
  uint64_t Magic;
  uint64_t Id;
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  void* Context;
  std::optional<EFI_GUID> Group;
  std::string Owner;
  bool Signaled = false;
  bool Queued = false;
  bool Closed = false;
  uint64_t NotifyCount = 0;
};

struct NotifyRecord {
  uint64_t Magic;
  EFI_GUID Guid;
  EventRecord* Event;
  std::deque<HandleRecord*> Pending;  // handles installed since the last lookup, one handed out per call
};

struct CopyMemCall {
  std::string Module;
  const void* Destination;
  const void* Source;
  UINTN Length;
};

struct VariableRecord {
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

// It holds the platform's variable store, and is what the SMM core sees of the DXE phase.
class DxeCore : public VariableStore, public SmmBootServices {
 public:
  explicit DxeCore(CoreHost& Host);
  ~DxeCore() override;
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES* BootServices() override { return &BootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &RuntimeServices_; }
  Pool& BootPool() { return Pool_; }
  void SetSystemTableRevision(UINT32 Revision);

  // Configuration table; the HOB list is copied into memory the core keeps.
  void InstallHobList(std::vector<uint8_t> Hobs);
  void SetConfigurationTable(const EFI_GUID& Guid, void* Table);

  // Variables, as the platform's store holds them.
  void SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                   UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  const VariableRecord* FindVariable(const std::u16string& Name, const EFI_GUID& Guid) const;

  // What the platform does on its own: signal an event group (ReadyToBoot) or exit boot services.
  void SignalEventGroup(const EFI_GUID& Group);
  void ExitBootServicesNow();

  // Host-side views for tests and tools.
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }
  // The core's own image handle: the agent of the open records that HandleProtocol leaves.
  EFI_HANDLE ImageHandle() const { return ImageHandle_; }
  std::vector<const EventRecord*> OpenEvents() const;
  std::vector<const EventRecord*> OpenEventsOf(const std::string& Owner) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Guid) const;
  void* InterfaceOn(EFI_HANDLE Handle, const EFI_GUID& Guid) const;
  const HandleRecord* FindHandle(EFI_HANDLE Handle) const;
  std::vector<std::pair<uint64_t, const InterfaceRecord*>> AllInterfaces() const;  // (handle id, interface)
  std::vector<CopyMemCall> CopyMemCalls;  // every boot-services CopyMem, in order

  // The service implementations. The table entries call these on the active core.
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer);
  EFI_STATUS FreePool(void* Buffer);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const void* Context,
                         const EFI_GUID* Group, EFI_EVENT* Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                      void* Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Old, void* New);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key, UINTN* BufferSize,
                          EFI_HANDLE* Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key, UINTN* Count,
                                EFI_HANDLE** Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* Guid, void* Table);
  EFI_STATUS GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, void* Data);
  // GetVariable's answer from the store, shared by the DXE and PEI services: Failed says the fault
  // plan failed the call; Fill, when set, goes into the caller's buffer beyond the variable.
  EFI_STATUS AnswerGetVariable(const CHAR16* Name, const EFI_GUID& Guid, bool Failed, UINT32* Attributes,
                               UINTN* DataSize, void* Data, std::optional<uint8_t> Fill) override;
  EFI_STATUS GetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid);
  EFI_STATUS SetVariableService(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                const void* Data);
  EFI_STATUS ExitBootServices(EFI_HANDLE Image, UINTN MapKey);
  void Stall(UINTN Microseconds);
  uint64_t NextMonotonicCount() { return ++Monotonic_; }

  // Checks that every boot service makes: the caller's TPL and that boot services still exist.
  void CheckBootService(const char* Service, EFI_TPL MaxTpl = TPL_NOTIFY);
  // Set by the SMM core while SMM code runs outside its entry point: a boot or runtime service
  // called then is an SMM call-out. Returns the previous setting.
  bool SetSmmCallOutGuard(bool On) override {
    bool Old = SmmCallOutGuard_;
    SmmCallOutGuard_ = On;
    return Old;
  }
  void CheckNoSmmCallOut(const char* Service) const override;
  // Services that allocate or free memory may not run while ExitBootServices notifies: the memory
  // map the caller of ExitBootServices holds must stay valid.
  void CheckMemoryMapMayChange(const char* Service) const;
  CoreHost& Host() { return Host_; }

 private:
  HandleRecord* Handle(EFI_HANDLE Handle) const;
  EventRecord* Event(EFI_EVENT Event, const char* Service) const;
  InterfaceRecord* Interface(HandleRecord* Handle, const EFI_GUID& Guid) const;
  void CreateImageHandle();
  std::vector<HandleRecord*> ByInstallOrder(const EFI_GUID& Guid) const;
  void RecordOpen(InterfaceRecord* Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes);
  void QueueGroup(const EFI_GUID& Group);
  std::vector<HandleRecord*> Search(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key,
                                    EFI_STATUS* Status, NotifyRecord** Notify) const;
  void QueueNotify(EventRecord* Event);
  void DispatchAbove(EFI_TPL Tpl);
  void NotifyInstalled(HandleRecord* Handle, const EFI_GUID& Guid);
  void UpdateConfigurationPointers();
  bool Fail(const char* Service);
  void TraceProtocol(const char* What, const EFI_GUID& Guid, EFI_HANDLE Handle, EFI_STATUS Status);

  CoreHost& Host_;
  Pool Pool_;
  EFI_LOADED_IMAGE_PROTOCOL Image_{};
  EFI_HANDLE ImageHandle_ = nullptr;
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> Configuration_;
  std::vector<uint64_t> HobStorage_;  // 8-byte aligned
  std::vector<std::unique_ptr<HandleRecord>> Handles_;
  std::vector<std::unique_ptr<EventRecord>> Events_;
  std::vector<std::unique_ptr<NotifyRecord>> Notifies_;
  std::deque<EventRecord*> NotifyQueue_;
  std::map<std::pair<std::u16string, std::string>, VariableRecord> Variables_;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;
  bool BootServicesExited_ = false;
  bool SmmCallOutGuard_ = false;
  bool NotifyingExitBootServices_ = false;
  uint64_t NextHandleId_ = 1;
  uint64_t NextEventId_ = 1;
  uint64_t NextInstall_ = 1;
  uint64_t Monotonic_ = 0;
};

// Every function of a boot-services protocol that the emulator provides (the SMM base and access
// protocols, the doubles' protocols) starts with this check: called by SMM code after its entry
// point returned, it is an SMM call-out.
void CheckBootServicesProtocolCall(const char* Function);

}  // namespace emu
