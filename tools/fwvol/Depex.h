// Dependency expressions: compiled from text to the opcode stream the PEI, DXE and MM
// dispatchers evaluate, and read back to text.
#pragma once

#include <span>
#include <string>

#include "Bytes.h"

namespace fwvol {

enum class Phase { Pei, Dxe, Mm };
Phase ParsePhase(const std::string& Text);

struct KnownName {
  const char* Name;
  EFI_GUID Guid;
};
// The protocols and PPIs the project defines, by their UEFI/PI spelling or our own names.
std::span<const KnownName> KnownNames();
const char* NameOf(const EFI_GUID& G);  // null when not known

// Grammar: expr := term {OR term}; term := factor {AND factor};
// factor := NOT factor | '(' expr ')' | TRUE | FALSE | GUID | NAME.
// DXE and MM also take a whole expression "BEFORE x" or "AFTER x"; DXE takes a leading "SOR".
Bytes CompileDepex(const std::string& Text, Phase P);

// Checks the stream the way a dispatcher evaluates it (stack depth, 64 entries at most in PEI,
// END last, opcodes of the phase) and prints it back in the compiler's grammar.
std::string ReadDepex(View Code, Phase P);

}  // namespace fwvol
