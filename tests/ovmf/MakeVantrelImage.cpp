// Writes the plain firmware image the real-firmware runs download: 644 header bytes, then command
// records whose lengths vary but always fill download packets exactly as the driver packs them
// (a packet closes when its fragment length L reaches 1 mod 4, and holds at most 254 bytes).
//
// usage: MakeVantrelImage OUT
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

uint32_t Seed = 0x5EED1234;
uint8_t NextByte() {
  Seed = Seed * 1103515245u + 12345u;
  return uint8_t(Seed >> 16);
}

void AddRecord(std::vector<uint8_t>& Image, uint8_t Parameters) {
  Image.push_back(NextByte());
  Image.push_back(0xFC);
  Image.push_back(Parameters);
  for (int I = 0; I < Parameters; ++I) Image.push_back(NextByte());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> Image;
  for (int I = 0; I < 644; ++I) Image.push_back(NextByte());
  // Groups whose record sizes (3 + n) add up to a multiple of 4, each group one packet.
  for (int G = 0; G < 48; ++G) {
    switch (G % 6) {
      case 0: AddRecord(Image, uint8_t(1 + 4 * (G * 7 % 63))); break;     // n = 1 mod 4 closes alone, up to 249
      case 1: AddRecord(Image, 0); AddRecord(Image, uint8_t(2 + 4 * (G % 50))); break;  // empty then n = 2 mod 4
      case 2: AddRecord(Image, uint8_t(4 * (G % 30))); AddRecord(Image, uint8_t(6 + 4 * (G % 25))); break;
      case 3: AddRecord(Image, 3); AddRecord(Image, uint8_t(3 + 4 * (G % 40))); break;  // two of n = 3 mod 4
      case 4: for (int I = 0; I < 4; ++I) AddRecord(Image, uint8_t(2 + 4 * I)); break;  // four of n = 2 mod 4
      default: AddRecord(Image, 249); break;                                 // the largest record
    }
  }
  FILE* Out = std::fopen(argv[1], "wb");
  if (Out == nullptr || std::fwrite(Image.data(), 1, Image.size(), Out) != Image.size() || std::fclose(Out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
