// The Bluetooth host-controller protocol: raw HCI transfers to and from a controller.
#pragma once

#include "Uefi/UefiTables.h"

// Gives a Bluetooth host driver its transport to the controller as three channels: commands and
// events, ACL data and SCO data. Each channel has a send, a blocking receive and an asynchronous
// receive that delivers data through a callback.
constexpr EFI_GUID gEfiBluetoothHcProtocolGuid = {0xB3930571, 0xBEBA, 0x4FC5, {0x92, 0x03, 0x94, 0x27, 0x24, 0x2E, 0x6A, 0x43}};

struct EFI_BLUETOOTH_HC_PROTOCOL;
using EFI_BLUETOOTH_HC_ASYNC_FUNC_CALLBACK = EFI_STATUS(EFIAPI*)(VOID* Data, UINTN DataLength, VOID* Context);
using EFI_BLUETOOTH_HC_TRANSFER = EFI_STATUS(EFIAPI*)(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer,
                                                      UINTN Timeout);
using EFI_BLUETOOTH_HC_ASYNC_RECEIVE = EFI_STATUS(EFIAPI*)(EFI_BLUETOOTH_HC_PROTOCOL* This, BOOLEAN IsNewTransfer,
                                                           UINTN PollingInterval, UINTN DataLength,
                                                           EFI_BLUETOOTH_HC_ASYNC_FUNC_CALLBACK Callback,
                                                           VOID* Context);

struct EFI_BLUETOOTH_HC_PROTOCOL {
  EFI_BLUETOOTH_HC_TRANSFER SendCommand;
  EFI_BLUETOOTH_HC_TRANSFER ReceiveEvent;
  // IsNewTransfer starts the periodic receive when true and cancels it when false. Context is
  // handed back to the callback, so what it points to must outlive the transfer.
  EFI_BLUETOOTH_HC_ASYNC_RECEIVE AsyncReceiveEvent;
  EFI_BLUETOOTH_HC_TRANSFER SendACLData;
  EFI_BLUETOOTH_HC_TRANSFER ReceiveACLData;
  EFI_BLUETOOTH_HC_ASYNC_RECEIVE AsyncReceiveACLData;
  EFI_BLUETOOTH_HC_TRANSFER SendSCOData;
  EFI_BLUETOOTH_HC_TRANSFER ReceiveSCOData;
  EFI_BLUETOOTH_HC_ASYNC_RECEIVE AsyncReceiveSCOData;
};
static_assert(sizeof(EFI_BLUETOOTH_HC_PROTOCOL) == 9 * sizeof(void*));
// Each channel takes three slots, so the ACL group starts at slot 3, after the command and event
// group.
static_assert(__builtin_offsetof(EFI_BLUETOOTH_HC_PROTOCOL, SendACLData) == 3 * sizeof(void*));
static_assert(__builtin_offsetof(EFI_BLUETOOTH_HC_PROTOCOL, ReceiveACLData) == 4 * sizeof(void*));
