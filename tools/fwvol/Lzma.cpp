#include "Lzma.h"

#include <lzma.h>

#include <algorithm>

namespace fwvol {
namespace {

constexpr size_t HeaderSize = 13;

struct Stream {
  lzma_stream S = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&S); }
};

// Decodes exactly Expected bytes; the output grows as data arrives, so a header that lies about
// the size costs nothing until the data backs it.
Bytes Run(lzma_stream& S, View In, uint64_t Expected) {
  Bytes Out(std::min<uint64_t>(Expected, 1u << 20));
  S.next_in = In.data();
  S.avail_in = In.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  for (;;) {
    lzma_ret R = lzma_code(&S, LZMA_FINISH);
    size_t Done = Out.size() - S.avail_out;
    if (R == LZMA_STREAM_END) {
      if (Done != Expected) throw Error("LZMA data ends before the size its header gives");
      Out.resize(Done);
      return Out;
    }
    if (R != LZMA_OK && R != LZMA_BUF_ERROR) throw Error("LZMA data is corrupt (liblzma error " + std::to_string(int(R)) + ")");
    if (S.avail_out == 0 && Done < Expected) {
      Out.resize(std::min<uint64_t>(Expected, uint64_t(Out.size()) * 2));
      S.next_out = Out.data() + Done;
      S.avail_out = Out.size() - Done;
      continue;
    }
    if (Done == Expected) {
      // A decoder given the size stops here; an end marker may still follow, nothing else.
      uint8_t Extra;
      S.next_out = &Extra;
      S.avail_out = 1;
      R = lzma_code(&S, LZMA_FINISH);
      if (R == LZMA_STREAM_END && S.avail_out == 1) return Out;
      throw Error("LZMA data is longer than its header says");
    }
    if (R == LZMA_BUF_ERROR || S.avail_in == 0) throw Error("LZMA data is truncated");
  }
}

}  // namespace

Bytes LzmaDecompress(View Body, DecodeBudget& Budget) {
  if (Body.size() < HeaderSize) throw Error("LZMA section shorter than its 13-byte header");
  uint64_t Size = Le64(&Body[5]);
  if (Size == UINT64_MAX) throw Error("LZMA section without its uncompressed size");
  if (Size > Budget.Left)
    throw Error("LZMA section of " + std::to_string(Size) + " bytes exceeds what is left (" + std::to_string(Budget.Left) +
                " bytes) of the " + std::to_string(Budget.Total) +
                " bytes this command decompresses in all; --max-decompressed raises it");
  if (Body[0] >= 9 * 5 * 5) throw Error("LZMA properties byte is invalid");
  // The raw decoder, told the size, accepts the data with or without an end marker; its
  // dictionary never needs to exceed the output, whatever the header asks for.
  lzma_options_lzma Opt{};
  Opt.lc = Body[0] % 9;
  Opt.lp = (Body[0] / 9) % 5;
  Opt.pb = Body[0] / 45;
  if (Opt.lc + Opt.lp > LZMA_LCLP_MAX) throw Error("LZMA properties lc + lp exceed 4");
  Opt.dict_size = uint32_t(std::clamp<uint64_t>(std::min<uint64_t>(Le32(&Body[1]), Size), LZMA_DICT_SIZE_MIN, 1u << 30));
  Opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Opt.ext_size_low = uint32_t(Size);
  Opt.ext_size_high = uint32_t(Size >> 32);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream St;
  if (lzma_raw_decoder(&St.S, Filters) != LZMA_OK) throw Error("liblzma cannot start a decoder");
  Budget.Left -= Size;
  return Run(St.S, Body.subspan(HeaderSize), Size);
}

Bytes LzmaDecompressAlone(View Body, uint64_t Limit) {
  if (Body.size() < HeaderSize) throw Error("LZMA data shorter than its 13-byte header");
  uint64_t Size = Le64(&Body[5]);
  if (Size > Limit) throw Error("LZMA data claims more bytes than we accept");
  Stream St;
  if (lzma_alone_decoder(&St.S, 1ull << 30) != LZMA_OK) throw Error("liblzma cannot start a decoder");
  return Run(St.S, Body, Size);
}

LzmaProps LzmaPropsOf(View Body) {
  if (Body.size() < HeaderSize) throw Error("LZMA section shorter than its 13-byte header");
  return {Body[0], Le32(&Body[1])};
}

Bytes LzmaCompress(View Plain, const LzmaProps& Props) {
  if (Props.Properties >= 9 * 5 * 5) throw Error("LZMA properties byte is invalid");
  lzma_options_lzma Opt;
  lzma_lzma_preset(&Opt, 9);
  Opt.lc = Props.Properties % 9;
  Opt.lp = (Props.Properties / 9) % 5;
  Opt.pb = Props.Properties / 45;
  Opt.dict_size = Props.DictSize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : Props.DictSize;
  Opt.ext_flags = 0;  // no end marker: the size in the header ends the stream
  Opt.ext_size_low = uint32_t(Plain.size());
  Opt.ext_size_high = uint32_t(uint64_t(Plain.size()) >> 32);
  if (Opt.lc + Opt.lp > LZMA_LCLP_MAX) throw Error("LZMA properties lc + lp exceed 4");
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream St;
  if (lzma_raw_encoder(&St.S, Filters) != LZMA_OK) throw Error("liblzma cannot start an LZMA1 encoder");
  Bytes Out(HeaderSize + Plain.size() + Plain.size() / 2 + 4096);
  Out[0] = Props.Properties;
  Put32(&Out[1], Props.DictSize);
  Put64(&Out[5], Plain.size());
  St.S.next_in = Plain.data();
  St.S.avail_in = Plain.size();
  St.S.next_out = Out.data() + HeaderSize;
  St.S.avail_out = Out.size() - HeaderSize;
  lzma_ret R;
  while ((R = lzma_code(&St.S, LZMA_FINISH)) == LZMA_OK) {
    if (St.S.avail_out == 0) throw Error("LZMA output larger than expected");
  }
  if (R != LZMA_STREAM_END) throw Error("liblzma failed to compress (error " + std::to_string(int(R)) + ")");
  Out.resize(Out.size() - St.S.avail_out);
  // A standard decoder given the header's size must give back exactly the input.
  if (LzmaDecompressAlone(Out, Plain.size()) != Bytes(Plain.begin(), Plain.end())) throw Error("LZMA round trip differs");
  return Out;
}

}  // namespace fwvol
