// Runtime variables over the platform's store: GetVariable (shared with the PEI core's read-only
// variable PPI), GetNextVariableName and SetVariable.
#include "dxe/DxeServices.h"

#include <cstdio>
#include <cstring>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

DxeCore& Core() { return ActiveDxeCore(); }

// The GUID's text is half of the map key, and GetNextVariableName parses it back, so the format
// here and the pattern there must agree.
std::string VariableKey(const EFI_GUID& Guid) { return GuidText(Guid); }

EFI_STATUS EFIAPI GetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  return Core().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextVariableNameEntry(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid) {
  return Core().GetNextVariableName(NameSize, Name, Guid);
}
EFI_STATUS EFIAPI SetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                   const VOID* Data) {
  return Core().SetVariableService(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI QueryVariableInfoEntry(UINT32, UINT64*, UINT64*, UINT64*) {
  RaiseDefect("QueryVariableInfo is not modelled");
}

}  // namespace

void FillVariableServices(EFI_RUNTIME_SERVICES& S) {
  S.GetVariable = GetVariableEntry;
  S.GetNextVariableName = GetNextVariableNameEntry;
  S.SetVariable = SetVariableEntry;
  S.QueryVariableInfo = QueryVariableInfoEntry;
}

// Stores directly, replacing a variable of the same name and GUID, without the checks, Fail test
// and trace of SetVariableService.
void DxeCore::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                          UINT32 Attributes) {
  Variables_[{Name, VariableKey(Guid)}] = VariableRecord{Attributes, std::move(Data)};
}

const VariableRecord* DxeCore::FindVariable(const std::u16string& Name, const EFI_GUID& Guid) const {
  auto It = Variables_.find({Name, VariableKey(Guid)});
  return It == Variables_.end() ? nullptr : &It->second;
}

// The service's checks and failure decision; the lookup itself is in AnswerGetVariable, called
// with no fill byte so that the buffer's tail is left alone.
EFI_STATUS DxeCore::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                void* Data) {
  CheckNoSmmCallOut("GetVariable");
  if (CurrentTpl_ > TPL_CALLBACK)
    RaiseDefect(Host_.CurrentModule() + " called GetVariable at TPL " + std::to_string(CurrentTpl_));
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  bool Failed = Fail("GetVariable");
  return AnswerGetVariable(Name, *Guid, Failed, Attributes, DataSize, Data, std::nullopt);
}

// Produces the answer and its trace entry from a failure decision the caller has already made. The
// size is compared before Data is tested, so a query with size 0 and null Data learns the needed
// size, while null Data with a large enough size is EFI_INVALID_PARAMETER.
EFI_STATUS DxeCore::AnswerGetVariable(const CHAR16* Name, const EFI_GUID& Guid, bool Failed, UINT32* Attributes,
                                      UINTN* DataSize, void* Data, std::optional<uint8_t> Fill) {
  EFI_STATUS Status;
  const VariableRecord* V = FindVariable(std::u16string(Name), Guid);
  if (Failed) {
    Status = EFI_DEVICE_ERROR;
  } else if (V == nullptr) {
    Status = EFI_NOT_FOUND;
  } else if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Data == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
    // Overwrites the unused rest of the caller's buffer: with 16 bytes offered and 4 stored, 12
    // are filled. It must run before *DataSize shrinks to the stored size.
    if (Fill) std::memset(static_cast<uint8_t*>(Data) + V->Data.size(), *Fill, *DataSize - V->Data.size());
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    Status = EFI_SUCCESS;
  }
  // *DataSize is read after the update, so a too-small call is logged with the size it needed.
  Host_.GetTrace().Add({TraceKind::Variable, Host_.CurrentModule(), "GetVariable", 0, 0, *DataSize, 1,
                            Narrow(Name) + " " + GuidName(Guid) + " -> " + StatusName(Status)});
  return Status;
}

// Steps through the variables in the order Variables_ keeps them. An empty Name starts the walk;
// otherwise Name and Guid must be the pair returned last, and if that variable has since been
// deleted the result is EFI_INVALID_PARAMETER.
EFI_STATUS DxeCore::GetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid) {
  CheckNoSmmCallOut("GetNextVariableName");
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Variables_.begin();
  if (Name[0] != 0) {
    It = Variables_.find({std::u16string(Name), VariableKey(*Guid)});
    if (It == Variables_.end()) return EFI_INVALID_PARAMETER;
    ++It;
  }
  if (It == Variables_.end()) return EFI_NOT_FOUND;
  // Bytes, including the terminator: a name of 4 characters needs (4 + 1) * 2 = 10.
  UINTN Needed = (It->first.first.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, It->first.first.c_str(), Needed);
  *NameSize = Needed;
  // The GUID is kept as text in the key; parse it back.
  unsigned D1, D2, D3, B[8];
  // %X writes a full unsigned, so the fields are read into unsigned variables and narrowed
  // afterwards.
  std::sscanf(It->first.second.c_str(), "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X", &D1, &D2, &D3, &B[0], &B[1], &B[2],
              &B[3], &B[4], &B[5], &B[6], &B[7]);
  *Guid = EFI_GUID{D1, (UINT16)D2, (UINT16)D3, {(UINT8)B[0], (UINT8)B[1], (UINT8)B[2], (UINT8)B[3], (UINT8)B[4],
                                                (UINT8)B[5], (UINT8)B[6], (UINT8)B[7]}};
  return EFI_SUCCESS;
}

// Creates, replaces or deletes a variable. Calls that pass the argument check are traced,
// including those that fail.
EFI_STATUS DxeCore::SetVariableService(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                       const void* Data) {
  CheckNoSmmCallOut("SetVariable");
  if (CurrentTpl_ > TPL_CALLBACK)
    RaiseDefect(Host_.CurrentModule() + " called SetVariable at TPL " + std::to_string(CurrentTpl_));
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  std::pair<std::u16string, std::string> Key{Name, VariableKey(*Guid)};
  if (Fail("SetVariable")) {
    Status = EFI_DEVICE_ERROR;
  } else if (Attributes == 0 || DataSize == 0) {
    // Zero attributes or zero size means delete, and deleting a missing variable is EFI_NOT_FOUND.
    Status = Variables_.erase(Key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  } else {
    const auto* Bytes = static_cast<const uint8_t*>(Data);
    // Replaces data and attributes together; nothing of the old value is merged.
    Variables_[Key] = VariableRecord{Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  }
  Host_.GetTrace().Add({TraceKind::Variable, Host_.CurrentModule(), "SetVariable", 0, 0, DataSize, 1,
                            Narrow(Name) + " " + GuidName(*Guid) + " -> " + StatusName(Status)});
  return Status;
}

}  // namespace emu
