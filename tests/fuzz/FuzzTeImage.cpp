// The TE converter reads whatever the linker left, and our image checks read TE files: neither
// may read past its input.
#include <cstdint>
#include <vector>

#include "TeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size), Te;
  te::TeImage Image;
  te::ParseTe(Bytes, Image);
  if (te::ConvertPeToTe(Bytes, Te).empty() && !te::ParseTe(Te, Image).empty()) __builtin_trap();
  return 0;
}
