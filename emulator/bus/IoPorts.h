// Byte-wide I/O ports as a core that owns some reaches them (the SMM core's APM ports): the
// register bus provides them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace emu {

class IoPorts {
 public:
  virtual ~IoPorts() = default;
  // A port that holds what was last written; OnWrite, when given, is told of every value written.
  virtual void AddPort(uint16_t Port, std::string Name, std::function<void(uint8_t)> OnWrite = nullptr) = 0;
  // A traced write, as a module makes it.
  virtual void WritePort(uint16_t Port, uint8_t Value) = 0;
  // What the port holds, untraced.
  virtual uint8_t PeekPort(uint16_t Port) = 0;
};

}  // namespace emu
