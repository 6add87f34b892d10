// A fuzz input read front to back, as the image fuzz targets take it apart: past its end every
// read gives zeros, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagefuzz {

struct InputReader {
  const uint8_t* Data;
  size_t Size, At = 0;

  bool Done() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  // A little-endian number of Bytes bytes.
  uint64_t Number(unsigned Bytes) {
    uint64_t V = 0;
    for (unsigned I = 0; I < Bytes; ++I) V |= uint64_t(Byte()) << (8 * I);
    return V;
  }
  // The next Count bytes, fewer at the input's end.
  std::vector<uint8_t> Take(size_t Count) {
    const size_t Given = std::min(Count, Size - std::min(At, Size));
    std::vector<uint8_t> Out(Data + At, Data + At + Given);
    At += Given;
    return Out;
  }
  // The next Count bytes, zeros past the input's end.
  std::vector<uint8_t> TakePadded(size_t Count) {
    std::vector<uint8_t> Out = Take(Count);
    Out.resize(Count, 0);
    return Out;
  }
};

}  // namespace imagefuzz
