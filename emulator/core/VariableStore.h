// The platform's variable store as a core reads it: what a PEI core sees through its read-only
// variable PPI, and the DXE core through GetVariable. The DXE core holds the store.
#pragma once

#include <cstdint>
#include <optional>

#include "Uefi/UefiTypes.h"

namespace emu {

class VariableStore {
 public:
  virtual ~VariableStore() = default;
  // GetVariable's answer from the store: Failed says the fault plan failed the call; Fill, when
  // set, goes into the caller's buffer beyond the variable.
  virtual EFI_STATUS AnswerGetVariable(const CHAR16* Name, const EFI_GUID& Guid, bool Failed, UINT32* Attributes,
                                       UINTN* DataSize, void* Data, std::optional<uint8_t> Fill) = 0;
};

}  // namespace emu
