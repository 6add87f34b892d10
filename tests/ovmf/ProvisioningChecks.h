// The checks of a provisioned controller double that the real-firmware check applications
// share. Each prints its steps through CheckReport.
#pragma once

#include "BtDoubleReport.h"

// Commands the controller receives up to the end of the provisioning sequence.
constexpr UINTN CommandsBeforeBoot = 6;

// Steps (a) to (e): held by its driver, probed and versioned, 0xFC0D, the whole download (compared
// with plain.img from a file system), the closing commands.
VOID CheckProvisioning(const BtDoubleReportProtocol& R);
// After ReadyToBoot for a load option that is not the shell: the managing driver stopped once,
// after the sequence, and the hand-back command sent last.
VOID CheckHandBack(const BtDoubleReportProtocol& R, const CHAR16* Step);
