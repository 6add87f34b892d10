// What the compiler may call on its own in an image without a C runtime: block copies and fills
// for structure assignment and initialisation.
#include <stddef.h>

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Length) {
  unsigned char* D = (unsigned char*)Destination;
  const unsigned char* S = (const unsigned char*)Source;
  for (size_t I = 0; I < Length; ++I) D[I] = S[I];
  return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Length) {
  unsigned char* D = (unsigned char*)Destination;
  const unsigned char* S = (const unsigned char*)Source;
  if (D < S) {
    for (size_t I = 0; I < Length; ++I) D[I] = S[I];
  } else {
    for (size_t I = Length; I > 0; --I) D[I - 1] = S[I - 1];
  }
  return Destination;
}

void* memset(void* Buffer, int Value, size_t Length) {
  unsigned char* B = (unsigned char*)Buffer;
  for (size_t I = 0; I < Length; ++I) B[I] = (unsigned char)Value;
  return Buffer;
}

int memcmp(const void* A, const void* B, size_t Length) {
  const unsigned char* X = (const unsigned char*)A;
  const unsigned char* Y = (const unsigned char*)B;
  for (size_t I = 0; I < Length; ++I)
    if (X[I] != Y[I]) return X[I] - Y[I];
  return 0;
}

}  // extern "C"
