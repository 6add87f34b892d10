// The SMRAM range table of the SMM entry glue. Drivers that release pool by address link the
// real table (SmramRangeTable.cpp); the others link SmramRangeNone.cpp.
#pragma once

#include "Uefi/UefiTypes.h"

// Runs once the SMM system table is known; an error fails the entry.
EFI_STATUS SmramRangesConstructor();
// Runs when the module's entry steps fail.
VOID SmramRangesDestructor();
// Whether Buffer lies in one of the SMRAM ranges.
BOOLEAN IsInSmramRange(const VOID* Buffer);
// Whether any byte of [Buffer, Buffer + Size) lies in an SMRAM range (only with the range table).
BOOLEAN BufferOverlapsSmram(const VOID* Buffer, UINTN Size);
