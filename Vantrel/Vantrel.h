// Vantrel: provisions USB Bluetooth controllers of vendor 0x8087 with firmware. This header holds
// what every part of the driver shares: the state record, the controller operations, the
// script records and the event descriptor.
#pragma once

#include "FirmwareFiles.h"
#include "ImageUnpack.h"
#include "Protocol/BluetoothHc.h"
#include "Uefi/UefiTables.h"

struct EFI_FILE_PROTOCOL;

constexpr UINT16 VantrelUsbVendorId = 0x8087;

// One command to send or event to expect, as the scripts hold them.
struct ScriptEntry {
  UINT8 Kind;         // 1 command, 2 expected event; 3, 4, 9 mark places no operation reads
  UINT8 Mode;         // for an expected event: 2 matches anything, other values compare
  UINT8 Packet[256];  // HCI packet without the type byte; zero after its end
};
static_assert(sizeof(ScriptEntry) == 258);
constexpr UINT8 ScriptKindCommand = 1;
constexpr UINT8 ScriptKindEvent = 2;
constexpr UINT8 ScriptModeAnyEvent = 2;

// A received event as it is handed to the operations: Data[Offset] is the type byte 4, the
// event (code, parameter length, parameters) follows it.
struct EventPacket {
  UINT16 Length;  // event bytes without the type byte
  UINT16 Offset;
  UINT8* Data;
};

// HCI UART transport packet types, used as the first byte of every internal packet.
constexpr UINT8 HciCommandPacket = 1;
constexpr UINT8 HciAclDataPacket = 2;
constexpr UINT8 HciEventPacket = 4;
constexpr UINT8 HciCommandComplete = 0x0E;
constexpr UINT8 HciCommandStatus = 0x0F;
constexpr UINT8 HciVendorEvent = 0xFF;
constexpr UINTN EventCopySize = 256;

struct ControllerOps {
  VOID* Unused0;
  EFI_STATUS (*SendScriptCommand)(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const ScriptEntry* Entry);
  BOOLEAN (*CheckScriptEvent)(const ScriptEntry* Expected, const EventPacket* Event);
  BOOLEAN (*LoadImageFromFileSystem)(const CHAR16* FileName);
  EFI_STATUS (*DownloadFirmware)(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const EventPacket* Event);
  VOID (*PostResetHook)();
  VOID (*SpareHook)();
  VOID* Unused7;
};
static_assert(sizeof(ControllerOps) == 8 * sizeof(void*));

struct ProvisioningState {
  BOOLEAN ReadyToBootSeen;
  VOID* BtHcRegistration;
  UINT64 UnpackedReadOffset;
  UINT64 LoadedReadOffset;
  INT32 CommandCredits;
  UINT8* UnpackedImage;
  UINT64 UnpackedImageSize;
  UINT8* LoadedImage;
  UINT64 LoadedImageSize;
  EFI_FILE_PROTOCOL* FirmwareFile;
  BOOLEAN ImageCompressed;
  BOOLEAN SfiFromFileSystem;
  BOOLEAN BinFromFileSystem;
  BOOLEAN DownloadComplete;
  CHAR16 BinFileName[256];
  CHAR16 SfiFileName[256];
  const ScriptEntry* ActiveScript;
  UINT8 DownloadPhase;
  const ControllerOps* Ops;
};
// The four run flags sit side by side and are reset together.
static_assert(__builtin_offsetof(ProvisioningState, SfiFromFileSystem) ==
              __builtin_offsetof(ProvisioningState, ImageCompressed) + 1);
static_assert(__builtin_offsetof(ProvisioningState, DownloadComplete) ==
              __builtin_offsetof(ProvisioningState, ImageCompressed) + 3);

extern ProvisioningState State;
extern const ControllerOps VantrelControllerOps;
extern const ScriptEntry VersionScript[2];
constexpr UINTN ProvisioningScriptEntries = 14;
extern const ScriptEntry ProvisioningScript[ProvisioningScriptEntries];

// Driver entry and controller discovery (DriverEntry.cpp).
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI OnBluetoothHcInstalled(EFI_EVENT Event, VOID* Context);
VOID PostResetHook();
VOID SpareHook();

// HCI exchange (HciExchange.cpp).
EFI_STATUS SendHciPacket(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const UINT8* Packet, UINT16 Length);
EFI_STATUS SendScriptCommand(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const ScriptEntry* Entry);
UINT8* AllocateZeroBuffer(UINT16 Size);
// Receives one event into Buffer (BufferSize bytes offered); returns the receive status and sets
// *Received to the event's length, never more than was offered, and 0 when the receive failed. Bytes the controller reports but
// does not deliver read as Undelivered: 0 where a zero byte means nothing, non-zero where a
// status byte is judged, so that a missing status never reads as success.
constexpr UINT8 UndeliveredZero = 0x00;
constexpr UINT8 UndeliveredStatus = 0xFF;
EFI_STATUS ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Buffer, UINTN BufferSize, UINTN* Received,
                        UINT8 Undelivered);
// Hands an event to the operations: EventCopy gets the type byte and the event, zeros after it.
VOID DescribeEvent(UINT8* EventCopy, const UINT8* Event, UINTN Received, EventPacket* Packet);

// Version response and file names (VersionNaming.cpp).
BOOLEAN CheckScriptEvent(const ScriptEntry* Expected, const EventPacket* Event);

// Image lookup (ImageLookup.cpp).
BOOLEAN LoadImageFromFileSystem(const CHAR16* FileName);
EFI_STATUS FindImageInFirmwareVolumes();
VOID LowercaseString(CHAR16* String);

// Firmware download (Download.cpp).
EFI_STATUS DownloadFirmware(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const EventPacket* Event);

// Image unpacking (ImageUnpack.cpp).
VOID UnpackImage();
VOID ReadImageBytes(UINTN* Count, UINT8* Destination);

// One run of the provisioning sequence (ProvisioningSequence.cpp).
EFI_STATUS RunProvisioningSequence(EFI_BLUETOOTH_HC_PROTOCOL* Hc);
