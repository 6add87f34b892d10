// For SMM drivers that keep no SMRAM range table: everything they allocate is SMRAM pool.
#include "SmmLibrary.h"

EFI_STATUS SmramRangesConstructor() { return EFI_SUCCESS; }
VOID SmramRangesDestructor() {}
BOOLEAN IsInSmramRange(const VOID*) { return TRUE; }
