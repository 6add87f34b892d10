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

// Decodes exactly Expected bytes into an output allocated once at that size (what the caller took
// from its budget); pieces go through a small buffer, so a header that lies about the size costs
// address space, not memory, until the data backs it.
Bytes Run(lzma_stream& S, View In, uint64_t Expected) {
  Bytes Out;
  Out.reserve(Expected);
  Bytes Piece(std::min<uint64_t>(Expected, 1u << 20) + 1);
  S.next_in = In.data();
  S.avail_in = In.size();
  for (;;) {
    // One byte more than is expected may come: it tells data longer than its header says.
    S.next_out = Piece.data();
    S.avail_out = std::min<uint64_t>(Piece.size(), Expected - Out.size() + 1);
    lzma_ret R = lzma_code(&S, LZMA_FINISH);
    Out.insert(Out.end(), Piece.data(), S.next_out);
    if (Out.size() > Expected) throw Error("LZMA data is longer than its header says");
    if (R == LZMA_STREAM_END) {
      if (Out.size() != Expected) throw Error("LZMA data ends before the size its header gives");
      return Out;
    }
    if (R != LZMA_OK && R != LZMA_BUF_ERROR) throw Error("LZMA data is corrupt (liblzma error " + std::to_string(int(R)) + ")");
    if (S.avail_out != 0 && (R == LZMA_BUF_ERROR || S.avail_in == 0)) throw Error("LZMA data is truncated");
  }
}

std::string Bytes_(uint64_t N) { return std::to_string(N) + " bytes"; }

}  // namespace

void DecodeBudget::TakeRecords(uint64_t Bytes) {
  if (Bytes > Left)
    throw LimitError("the image's volume, file and section records would take more than the budget of " + Bytes_(Total) +
                     "; --budget raises it");
  Left -= Bytes;
  Peak = std::max(Peak, Total - Left);
}

Bytes LzmaDecompress(View Body, DecodeBudget& Budget) {
  if (Body.size() < HeaderSize) throw Error("LZMA section shorter than its 13-byte header");
  uint64_t Size = Le64(&Body[5]);
  if (Size == UINT64_MAX) throw Error("LZMA section without its uncompressed size");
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
  // The output stays; the decoder's memory (its dictionary, mostly) only while it decodes.
  const uint64_t Decoder = lzma_raw_decoder_memusage(Filters);
  if (Size > Budget.Left)
    throw Error("the LZMA section would expand to " + Bytes_(Size) + ", past the budget of " + Bytes_(Budget.Total) + " (" +
                Bytes_(Budget.Left) + " of it left); --budget raises it");
  if (Decoder > Budget.Left - Size)
    throw Error("the LZMA section would expand to " + Bytes_(Size) + " and its decoder would hold " + Bytes_(Decoder) +
                " meanwhile, past the budget of " + Bytes_(Budget.Total) + " (" + Bytes_(Budget.Left) +
                " of it left); --budget raises it");
  Stream St;
  if (lzma_raw_decoder(&St.S, Filters) != LZMA_OK) throw Error("liblzma cannot start a decoder");
  Budget.Peak = std::max(Budget.Peak, Budget.Total - Budget.Left + Size + Decoder);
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
  // The header keeps the dictionary size asked for; the encoder needs none larger than the data.
  Opt.dict_size = uint32_t(std::clamp<uint64_t>(std::min<uint64_t>(Props.DictSize, Plain.size()), LZMA_DICT_SIZE_MIN,
                                                 Props.DictSize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : Props.DictSize));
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
  // A standard decoder given the header's size must give back exactly the input; it is told of
  // no dictionary larger than the data, as it would allocate one whole.
  Bytes Check(Out.begin(), Out.end());
  Put32(&Check[1], Opt.dict_size);
  if (LzmaDecompressAlone(Check, Plain.size()) != Bytes(Plain.begin(), Plain.end())) throw Error("LZMA round trip differs");
  return Out;
}

}  // namespace fwvol
