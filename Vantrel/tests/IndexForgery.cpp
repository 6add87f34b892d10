#include "IndexForgery.h"

#include <lzma.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

namespace forgery {
namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
  uint64_t Unpadded;
  uint64_t Uncompressed;
  bool operator==(const Record&) const = default;
};

uint64_t ReadVli(const Bytes& S, size_t& Pos) {
  uint64_t Value = 0;
  for (unsigned Shift = 0; Pos < S.size() && Shift < 63; Shift += 7) {
    uint8_t B = S[Pos++];
    Value |= uint64_t(B & 0x7F) << Shift;
    if (!(B & 0x80)) return Value;
  }
  throw std::runtime_error("index: bad integer");
}

void PutVli(Bytes& S, uint64_t Value) {
  do {
    S.push_back(uint8_t(Value & 0x7F) | (Value > 0x7F ? 0x80 : 0));
    Value >>= 7;
  } while (Value != 0);
}

void PutLe32(Bytes& S, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) S[At + I] = uint8_t(V >> (8 * I));
}

// The running hash as the decoder keeps it: both sums and the CRC32 so far, CRC32'd together after
// each record, laid out as its 64-bit struct (two sums, the CRC32, four bytes of zero padding).
uint32_t RunningHash(const std::vector<Record>& Records) {
  uint64_t Unpadded = 0, Uncompressed = 0;
  uint32_t Crc = 0;
  for (const Record& R : Records) {
    Unpadded += R.Unpadded;
    Uncompressed += R.Uncompressed;
    std::array<uint8_t, 24> Layout{};
    std::memcpy(&Layout[0], &Unpadded, 8);
    std::memcpy(&Layout[8], &Uncompressed, 8);
    std::memcpy(&Layout[16], &Crc, 4);
    Crc = lzma_crc32(Layout.data(), Layout.size(), Crc);
  }
  return Crc;
}

// Records from running sums (sums[i] after record i), the last sums being the true totals.
std::vector<Record> FromSums(const std::vector<Record>& Sums) {
  std::vector<Record> Out;
  Record Prev{0, 0};
  for (const Record& S : Sums) {
    Out.push_back({S.Unpadded - Prev.Unpadded, S.Uncompressed - Prev.Uncompressed});
    Prev = S;
  }
  return Out;
}

// The CRC32 is affine over GF(2) in the bits of the running sums, so the sums before the last can
// be solved for: from a random start, the bit flips that restore the true hash are a linear system
// of 32 equations. Starts are drawn until a solution keeps every record positive.
std::vector<Record> CollidingRecords(const std::vector<Record>& True, bool KeepUnpadded) {
  std::vector<Record> TrueSums;
  Record Sum{0, 0};
  for (const Record& R : True) {
    Sum.Unpadded += R.Unpadded;
    Sum.Uncompressed += R.Uncompressed;
    TrueSums.push_back(Sum);
  }
  const uint32_t Target = RunningHash(True);
  const size_t Free = True.size() - 1;  // running sums that may change; the last stays
  auto Bits = [](uint64_t V) { return 64 - __builtin_clzll(V) - 1; };  // bits below V's top bit
  const int UnpaddedBits = KeepUnpadded ? 0 : Bits(Sum.Unpadded), UncompressedBits = Bits(Sum.Uncompressed);
  std::mt19937_64 Random(1);
  for (int Attempt = 0; Attempt < 100000; ++Attempt) {
    std::vector<Record> Sums = TrueSums;
    for (size_t I = 0; I < Free; ++I) {
      if (!KeepUnpadded) Sums[I].Unpadded = 1 + Random() % (Sum.Unpadded - 1);
      Sums[I].Uncompressed = 1 + Random() % (Sum.Uncompressed - 1);
    }
    // Columns: the hash's change for each single bit flipped in a running sum.
    struct Var {
      size_t Index;
      bool Unpadded;
      int Bit;
    };
    std::vector<Var> Vars;
    for (size_t I = 0; I < Free; ++I) {
      for (int B = 0; B < UnpaddedBits; ++B) Vars.push_back({I, true, B});
      for (int B = 0; B < UncompressedBits; ++B) Vars.push_back({I, false, B});
    }
    auto Flip = [](std::vector<Record>& S, const Var& V) {
      (V.Unpadded ? S[V.Index].Unpadded : S[V.Index].Uncompressed) ^= uint64_t(1) << V.Bit;
    };
    const uint32_t Base = RunningHash(FromSums(Sums));
    std::vector<uint32_t> Columns;
    for (const Var& V : Vars) {
      std::vector<Record> S = Sums;
      Flip(S, V);
      Columns.push_back(RunningHash(FromSums(S)) ^ Base);
    }
    // Gaussian elimination: rows are the 32 bits of the hash, each a bit set over the variables.
    const size_t N = Vars.size();
    std::vector<std::vector<uint8_t>> Rows(32, std::vector<uint8_t>(N + 1));
    for (int R = 0; R < 32; ++R) {
      for (size_t C = 0; C < N; ++C) Rows[R][C] = Columns[C] >> R & 1;
      Rows[R][N] = (Base ^ Target) >> R & 1;
    }
    std::vector<size_t> Pivots;
    size_t Row = 0;
    for (size_t C = 0; C < N && Row < 32; ++C) {
      size_t P = Row;
      while (P < 32 && !Rows[P][C]) ++P;
      if (P == 32) continue;
      std::swap(Rows[P], Rows[Row]);
      for (size_t R = 0; R < 32; ++R)
        if (R != Row && Rows[R][C])
          for (size_t K = 0; K <= N; ++K) Rows[R][K] ^= Rows[Row][K];
      Pivots.push_back(C);
      ++Row;
    }
    bool Solvable = true;
    for (size_t R = Row; R < 32; ++R) Solvable = Solvable && !Rows[R][N];
    if (!Solvable) continue;
    // Free variables at random, pivots from them (the rows are reduced: a pivot's row holds no
    // other pivot).
    std::vector<uint8_t> X(N);
    for (size_t C = 0; C < N; ++C) X[C] = Random() & 1;
    for (size_t R = 0; R < Row; ++R) {
      uint8_t V = Rows[R][N];
      for (size_t C = 0; C < N; ++C)
        if (C != Pivots[R]) V ^= Rows[R][C] & X[C];
      X[Pivots[R]] = V;
    }
    for (size_t C = 0; C < N; ++C)
      if (X[C]) Flip(Sums, Vars[C]);
    bool Rising = true;
    Record Prev{0, 0};
    for (const Record& S : Sums) {
      Rising = Rising && S.Unpadded > Prev.Unpadded && S.Uncompressed > Prev.Uncompressed;
      Prev = S;
    }
    std::vector<Record> Forged = FromSums(Sums);
    if (Rising && Sums != TrueSums && RunningHash(Forged) == Target) return Forged;
  }
  throw std::runtime_error("no colliding index found");
}

}  // namespace

std::vector<uint8_t> WithIndexListingOtherBlocks(const std::vector<uint8_t>& Stream, bool KeepUnpadded) {
  if (Stream.size() < 24) throw std::runtime_error("stream too short");
  const size_t Footer = Stream.size() - 12;
  uint32_t Backward = 0;
  std::memcpy(&Backward, &Stream[Footer + 4], 4);
  const size_t IndexSize = (size_t(Backward) + 1) * 4;
  if (IndexSize > Footer - 12) throw std::runtime_error("bad backward size");
  const size_t Index = Footer - IndexSize;
  size_t Pos = Index + 1;
  const uint64_t Count = ReadVli(Stream, Pos);
  if (Count < 2) throw std::runtime_error("a forged index needs two blocks at least");
  std::vector<Record> True;
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t U = ReadVli(Stream, Pos);
    True.push_back({U, ReadVli(Stream, Pos)});
  }
  const std::vector<Record> Forged = CollidingRecords(True, KeepUnpadded);

  Bytes Out(Stream.begin(), Stream.begin() + Index);
  const size_t NewIndex = Out.size();
  Out.push_back(0x00);
  PutVli(Out, Count);
  for (const Record& R : Forged) {
    PutVli(Out, R.Unpadded);
    PutVli(Out, R.Uncompressed);
  }
  while ((Out.size() - NewIndex) % 4 != 0) Out.push_back(0);
  Out.resize(Out.size() + 4);
  PutLe32(Out, Out.size() - 4, lzma_crc32(&Out[NewIndex], Out.size() - 4 - NewIndex, 0));
  const size_t NewFooter = Out.size();
  Out.insert(Out.end(), Stream.begin() + Footer, Stream.end());
  PutLe32(Out, NewFooter + 4, uint32_t((NewFooter - NewIndex) / 4 - 1));
  PutLe32(Out, NewFooter, lzma_crc32(&Out[NewFooter + 4], 6, 0));
  return Out;
}

}  // namespace forgery
