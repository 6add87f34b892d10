// What every real-firmware check application shares: lines on the console (which OVMF mirrors on
// the serial port), faults of named steps with the first one kept as the verdict's reason, and
// the verdict line that run-ovmf.sh looks for.
#pragma once

#include "Uefi/UefiTypes.h"

// Prefix of the check's own lines, e.g. u"RelayCheck".
VOID SetCheckName(const CHAR16* Name);
VOID Say(const CHAR16* Format, ...);
// Reports a fault of Step when Ok is false; returns Ok.
bool Expect(bool Ok, const CHAR16* Step, const CHAR16* Format, ...);
VOID StepDone(const CHAR16* Step, UINTN FaultsBefore);
UINTN FaultCount();
// "<Tag>: PASS", or "<Tag>: FAIL <first fault>".
VOID SayVerdict(const CHAR16* Tag);
