/*
 * Turns a message into a thrown Defect with one common prefix.
 */
#include "core/Defect.h"

namespace emu {

void RaiseDefect(const std::string& Message) { throw Defect("platform misuse: " + Message); }

}  // namespace emu
