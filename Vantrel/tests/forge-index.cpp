// forge-index: reads an .xz stream of two blocks or more on stdin and writes it to stdout with an
// index that lists other blocks under the same sums and running CRC32 (IndexForgery.h); the fuzz
// seeds use it.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <vector>

#include "IndexForgery.h"

int main() {
  std::vector<uint8_t> In((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    const std::vector<uint8_t> Out = forgery::WithIndexListingOtherBlocks(In);
    std::fwrite(Out.data(), 1, Out.size(), stdout);
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "forge-index: %s\n", E.what());
    return 1;
  }
}
