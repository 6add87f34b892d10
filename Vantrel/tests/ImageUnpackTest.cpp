// UnpackImage and ReadImageBytes on the emulated boot-services pool, with streams that the real
// xz tool makes at test time and the xz project's own test streams, judged against liblzma.
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "IndexForgery.h"
#include "LzmaOracle.h"

#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Platform.h"
#include "Vantrel.h"

// The driver's state record; the driver entry defines it in the module.
ProvisioningState State;

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like data: words from a small vocabulary, so that matches reach far back.
Bytes Sample(size_t Size, uint32_t Seed = 1) {
  static const char* const Words[] = {"firmware ", "record ", "controller ", "vendor ", "fragment ",
                                      "0xFC09 ", "boot ", "image ", "packet ", "reply "};
  Bytes Out;
  Out.reserve(Size);
  while (Out.size() < Size) {
    Seed = Seed * 1103515245u + 12345u;
    const char* W = Words[(Seed >> 16) % 10];
    Out.insert(Out.end(), W, W + std::strlen(W));
    if ((Seed >> 8) % 7 == 0) Out.push_back(uint8_t(Seed >> 24));
  }
  Out.resize(Size);
  return Out;
}

// Bytes LZMA2 cannot shrink, so that the encoder stores them as uncompressed chunks.
Bytes Noise(size_t Size, uint32_t Seed) {
  Bytes Out(Size);
  for (auto& B : Out) {
    Seed = Seed * 1664525u + 1013904223u;
    B = uint8_t(Seed >> 24);
  }
  return Out;
}

// Runs the xz tool over Data with the given options and returns the .xz stream it writes.
Bytes Xz(const Bytes& Data, const std::string& Options) {
  char Path[] = "/tmp/image-unpack-XXXXXX";
  int Fd = mkstemp(Path);
  if (Fd < 0) throw std::runtime_error("mkstemp failed");
  if (!Data.empty() && write(Fd, Data.data(), Data.size()) != (ssize_t)Data.size()) throw std::runtime_error("write");
  close(Fd);
  std::string Out = std::string(Path) + ".xz";
  std::string Command = std::string(XZ_PROGRAM) + " -q -c " + Options + " " + Path + " > " + Out;
  int Status = std::system(Command.c_str());
  std::ifstream In(Out, std::ios::binary);
  Bytes Stream((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::remove(Path);
  std::remove(Out.c_str());
  if (Status != 0 || Stream.empty()) throw std::runtime_error("xz failed: " + Command);
  return Stream;
}

// A CRC32 stream of one block whose LZMA2 data is flushed every Every bytes, as xz --flush-timeout
// flushes a slow input: each flush ends a chunk, and the next goes on with the state, the
// properties and the dictionary of the one before (control byte 0x80).
Bytes XzFlushedEvery(const Bytes& Data, size_t Every) {
  lzma_stream Strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&Strm, 6, LZMA_CHECK_CRC32) != LZMA_OK) throw std::runtime_error("lzma_easy_encoder");
  Bytes Out(Data.size() + Data.size() / 2 + 4096);
  Strm.next_out = Out.data();
  Strm.avail_out = Out.size();
  for (size_t At = 0; At < Data.size(); At += Every) {
    Strm.next_in = Data.data() + At;
    Strm.avail_in = std::min(Every, Data.size() - At);
    if (lzma_code(&Strm, LZMA_SYNC_FLUSH) != LZMA_STREAM_END) throw std::runtime_error("flush");
  }
  if (lzma_code(&Strm, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("finish");
  Out.resize(Strm.total_out);
  lzma_end(&Strm);
  return Out;
}

Bytes Packed(uint32_t Announced, const Bytes& Stream) {
  Bytes Out = {uint8_t(Announced), uint8_t(Announced >> 8), uint8_t(Announced >> 16), uint8_t(Announced >> 24)};
  Out.insert(Out.end(), Stream.begin(), Stream.end());
  return Out;
}

void PutCrc32(Bytes& B, size_t At, size_t From, size_t Count) {
  uint32_t Crc = lzma_crc32(B.data() + From, Count, 0);
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(Crc >> (8 * I));
}

// Rewrites the check type in the stream header and footer, with valid CRC32s, so that only the
// check type itself is wrong.
Bytes WithCheckType(Bytes S, uint8_t Check) {
  S[7] = Check;
  PutCrc32(S, 8, 6, 2);
  size_t Footer = S.size() - 12;
  S[Footer + 9] = Check;
  PutCrc32(S, Footer, Footer + 4, 6);
  return S;
}

// Rewrites one byte of the first block header (which starts at stream offset 12) and its CRC32.
Bytes WithBlockHeaderByte(Bytes S, size_t Offset, uint8_t Value) {
  size_t HeaderSize = (S[12] + 1) * 4;
  S[12 + Offset] = Value;
  PutCrc32(S, 12 + HeaderSize - 4, 12, HeaderSize - 4);
  return S;
}

// Rewrites the uncompressed size that the first block's header states (the header keeps its
// size and gets a valid CRC32); the index is left as it was.
Bytes WithFirstBlockStating(Bytes S, lzma_vli Uncompressed) {
  lzma_filter Filters[LZMA_FILTERS_MAX + 1];
  lzma_block Block{};
  Block.version = 1;
  Block.check = LZMA_CHECK_CRC32;
  Block.filters = Filters;
  Block.header_size = lzma_block_header_size_decode(S[12]);
  if (lzma_block_header_decode(&Block, nullptr, S.data() + 12) != LZMA_OK) throw std::runtime_error("block header");
  Block.uncompressed_size = Uncompressed;
  lzma_ret Ret = lzma_block_header_encode(&Block, S.data() + 12);
  for (size_t I = 0; Filters[I].id != LZMA_VLI_UNKNOWN; ++I) free(Filters[I].options);
  if (Ret != LZMA_OK) throw std::runtime_error("block header encode");
  return S;
}

// The driver in the emulated DXE phase: the test loads LoadedImage as the image lookup would,
// then calls the unpacking as the driver.
struct UnpackRun {
  emu::Platform P;

  UnpackRun() {
    P.DeclareModule("Vantrel");
    gBS = P.Dxe().BootServices();
    gST = P.Dxe().SystemTable();
    State = ProvisioningState{};
    State.ImageCompressed = TRUE;
  }
  ~UnpackRun() {
    emu::Platform::Scope S(P, "Vantrel");
    if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
    State = ProvisioningState{};
  }

  // Placed in pool by the platform, so that only the driver's own calls count and can fail.
  void Load(const Bytes& Image) {
    void* Buffer = nullptr;
    P.Dxe().AllocatePool(EfiBootServicesData, Image.size(), &Buffer);
    if (!Image.empty()) std::memcpy(Buffer, Image.data(), Image.size());
    State.LoadedImage = static_cast<UINT8*>(Buffer);
    State.LoadedImageSize = Image.size();
  }
  void Unpack() {
    emu::Platform::Scope S(P, "Vantrel");
    UnpackImage();
  }
  // The destination holds what is asked, up to 1 MiB: a huge count must not be taken literally.
  Bytes Read(UINTN Count) {
    Bytes Out(std::min<UINTN>(Count, 1 << 20));
    emu::Platform::Scope S(P, "Vantrel");
    ReadImageBytes(&Count, Out.data());
    Out.resize(Count);
    return Out;
  }
  Bytes Unpacked() const { return Bytes(State.UnpackedImage, State.UnpackedImage + State.UnpackedImageSize); }

  // After UnpackImage only UnpackedImage may be left in pool, and LoadedImage is gone.
  void ExpectOnlyOutputLeft() {
    EXPECT_EQ(State.LoadedImage, nullptr);
    auto Live = P.Dxe().BootPool().LiveBlocks();
    if (State.UnpackedImage == nullptr) {
      EXPECT_TRUE(Live.empty()) << Live.size() << " pool blocks left";
    } else {
      ASSERT_EQ(Live.size(), 1u);
      EXPECT_EQ(Live[0].Address, State.UnpackedImage);
    }
  }
};

// Where each LZMA chunk's range coder starts, in a well-formed stream with check None or CRC32:
// the format's chunk headers walked as an encoder writes them. Counts the stored chunks and the LZMA
// chunks that go on from the one before (control 0x80 to 0x9F) on the way, and keeps the largest
// size an LZMA chunk unpacks to.
std::vector<size_t> RangeCoderStarts(const Bytes& S, size_t* StoredChunks, size_t* ContinuingChunks,
                                     size_t* LargestUnpacked = nullptr) {
  const size_t CheckBytes = S[7] == 0x01 ? 4 : 0;
  std::vector<size_t> Starts;
  size_t Pos = 12;
  while (S[Pos] != 0x00) {
    const size_t Block = Pos;
    Pos += (S[Pos] + 1) * 4;
    while (S[Pos] != 0x00) {
      const size_t Field = (size_t(S[Pos + 1]) << 8 | S[Pos + 2]) + 1;
      if (S[Pos] < 0x80) {
        ++*StoredChunks;
        Pos += 3 + Field;
        continue;
      }
      const size_t Header = S[Pos] >= 0xC0 ? 6 : 5;
      *ContinuingChunks += S[Pos] < 0xA0;
      const size_t Unpacked = (size_t(S[Pos] & 0x1F) << 16 | size_t(S[Pos + 1]) << 8 | S[Pos + 2]) + 1;
      if (LargestUnpacked != nullptr) *LargestUnpacked = std::max(*LargestUnpacked, Unpacked);
      Starts.push_back(Pos + Header);
      Pos += Header + (size_t(S[Pos + 3]) << 8 | S[Pos + 4]) + 1;
    }
    Pos = Block + ((Pos + 1 - Block + 3) & ~size_t(3)) + CheckBytes;
  }
  return Starts;
}

TEST(ImageUnpack, AcceptedStreamsUnpackToTheirData) {
  Bytes Data = Noise(8192, 2);
  const Bytes Text = Sample(100000);
  Data.insert(Data.end(), Text.begin(), Text.end());
  const Bytes Crc32 = Xz(Data, "--check=crc32");
  Bytes Trailing = Crc32;
  Trailing.insert(Trailing.end(), {0xFD, '7', 'z', 'X', 'Z', 0, 0xAA});
  Bytes TwoStreams = Crc32;
  const Bytes Other = Xz(Sample(500, 9), "--check=crc32");
  TwoStreams.insert(TwoStreams.end(), Other.begin(), Other.end());
  Bytes Padded = Crc32;
  Padded.insert(Padded.end(), 4, 0);  // stream padding is not read either
  // A large image that packs well: xz makes LZMA chunks of up to 2 MiB of output, whose sizes need
  // the control byte's five bits as well as the two size bytes.
  Bytes Large;
  const Bytes Page = Sample(4096, 7);
  while (Large.size() < (5u << 19)) Large.insert(Large.end(), Page.begin(), Page.end());
  const Bytes LargeStream = Xz(Large, "--check=crc32");
  size_t Stored = 0, Continuing = 0, Largest = 0;
  RangeCoderStarts(LargeStream, &Stored, &Continuing, &Largest);
  ASSERT_GE(Largest, 1u << 20) << "the large image's chunks stay below 1 MiB";
  struct Case {
    const char* Name;
    Bytes Stream;
    uint32_t Announced;
    const Bytes* Plain = nullptr;  // what it unpacks to, when not Data
  };
  const std::vector<Case> Cases = {
      {"check CRC32", Crc32, uint32_t(Data.size())},
      {"LZMA chunks of 1 MiB and more", LargeStream, uint32_t(Large.size()), &Large},
      {"check None", Xz(Data, "--check=none"), uint32_t(Data.size())},
      {"several blocks", Xz(Data, "--check=crc32 --block-size=16KiB"), uint32_t(Data.size())},
      {"64 MiB dictionary", Xz(Data, "--check=crc32 --lzma2=dict=64MiB"), uint32_t(Data.size())},
      {"3 GiB dictionary byte", WithBlockHeaderByte(Crc32, 4, 39), uint32_t(Data.size())},
      {"prefix larger than the output", Crc32, uint32_t(Data.size() + 4096)},
      {"bytes after the stream", Trailing, uint32_t(Data.size())},
      {"a second stream after the first", TwoStreams, uint32_t(Data.size() + 500)},
      {"stream padding", Padded, uint32_t(Data.size())},
      {"LZMA chunks that go on from the one before", XzFlushedEvery(Data, 3000), uint32_t(Data.size())},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    UnpackRun R;
    R.Load(Packed(C.Announced, C.Stream));
    R.Unpack();
    EXPECT_EQ(R.Unpacked(), C.Plain != nullptr ? *C.Plain : Data);
    R.ExpectOnlyOutputLeft();
    EXPECT_EQ(R.P.Dxe().BootPool().BytesInUse(), C.Announced) << "the output buffer has exactly the announced size";
    EXPECT_TRUE(std::all_of(State.UnpackedImage + State.UnpackedImageSize, State.UnpackedImage + C.Announced,
                            [](UINT8 B) { return B == 0; }))
        << "what the stream does not fill stays zero";
  }
}

TEST(ImageUnpack, RejectedStreamsLeaveNoBytesButKeepTheOutputBuffer) {
  const Bytes Data = Sample(40000);
  const Bytes Good = Xz(Data, "--check=crc32");
  const uint32_t Size = uint32_t(Data.size());
  Bytes BadMagic = Good;
  BadMagic[1] ^= 0x01;
  Bytes BadIndexCount = Xz(Data, "--check=crc32 --block-size=8KiB");
  struct Case {
    const char* Name;
    Bytes Stream;
    uint32_t Announced;
  };
  const std::vector<Case> Cases = {
      {"check CRC64", Xz(Data, "--check=crc64"), Size},
      {"check SHA-256", Xz(Data, "--check=sha256"), Size},
      {"reserved check 0x02", WithCheckType(Good, 0x02), Size},
      {"reserved check 0x0F", WithCheckType(Good, 0x0F), Size},
      {"x86 BCJ before LZMA2", Xz(Data, "--check=crc32 --x86 --lzma2"), Size},
      {"delta before LZMA2", Xz(Data, "--check=crc32 --delta --lzma2"), Size},
      {"reserved block flag bit", WithBlockHeaderByte(Good, 1, 0x04), Size},
      {"filter other than LZMA2", WithBlockHeaderByte(Good, 2, 0x03), Size},
      {"dictionary byte 40", WithBlockHeaderByte(Good, 4, 40), Size},
      {"legacy .lzma container", Xz(Data, "--format=lzma"), Size},
      {"wrong magic", BadMagic, Size},
      {"output one byte beyond the prefix", Good, Size - 1},
      {"several blocks beyond the prefix", BadIndexCount, Size - 8192},
      {"prefix zero with data", Good, 0},
      {"prefix only, no stream", {}, Size},
      // Same sums of sizes and the same CRC32 over the running sums as the blocks it holds.
      {"index listing other blocks",
       forgery::WithIndexListingOtherBlocks(Xz(Data, "--check=crc32 --block-list=15000,10000,15000")), Size},
      // Each record's compressed part right, its uncompressed size another block's.
      {"index listing other uncompressed sizes",
       forgery::WithIndexListingOtherBlocks(Xz(Data, "--check=crc32 --block-list=8000,8000,8000,8000,8000"), true), Size},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    UnpackRun R;
    R.Load(Packed(C.Announced, C.Stream));
    R.Unpack();
    EXPECT_EQ(State.UnpackedImageSize, 0u);
    EXPECT_NE(State.UnpackedImage, nullptr) << "the output buffer stays for the download to release";
    R.ExpectOnlyOutputLeft();
    EXPECT_EQ(R.Read(16), Bytes{}) << "nothing to download";
  }
}

TEST(ImageUnpack, EmptyStreamWithPrefixZeroGivesAnEmptyImage) {
  UnpackRun R;
  R.Load(Packed(0, Xz({}, "--check=crc32")));
  R.Unpack();
  EXPECT_EQ(State.UnpackedImageSize, 0u);
  R.ExpectOnlyOutputLeft();
}

// XZ Embedded reads past the first byte of a range coder without looking at it; any byte but
// zero there is corruption all the same, in every chunk of every block, behind stored chunks too.
TEST(ImageUnpack, RangeCoderThatDoesNotStartAtZeroFails) {
  Bytes Data = Noise(150000, 3);
  for (uint32_t Seed = 1; Seed < 5; ++Seed) {
    const Bytes Text = Sample(60000, Seed);
    Data.insert(Data.end(), Text.begin(), Text.end());
    const Bytes More = Noise(20000, Seed + 10);
    Data.insert(Data.end(), More.begin(), More.end());
  }
  const std::vector<std::pair<const char*, Bytes>> Streams = {
      {"check CRC32", Xz(Data, "--check=crc32 --block-size=200000")},
      {"check None", Xz(Data, "--check=none --block-size=200000")},
      {"chunks flushed every 8000 bytes", XzFlushedEvery(Data, 8000)},
  };
  for (const auto& [Name, Stream] : Streams) {
    SCOPED_TRACE(Name);
    size_t Stored = 0, Continuing = 0;
    const std::vector<size_t> Starts = RangeCoderStarts(Stream, &Stored, &Continuing);
    ASSERT_GE(Starts.size(), 4u);
    ASSERT_GE(Stored, 2u);
    if (Name == std::string("chunks flushed every 8000 bytes")) {
      ASSERT_GE(Continuing, 10u);
    }
    {
      UnpackRun R;
      R.Load(Packed(uint32_t(Data.size()), Stream));
      R.Unpack();
      ASSERT_EQ(R.Unpacked(), Data);
    }
    for (size_t At : Starts) {
      SCOPED_TRACE("range coder at " + std::to_string(At));
      ASSERT_EQ(Stream[At], 0x00);
      Bytes Bad = Stream;
      Bad[At] = 0x5A;
      UnpackRun R;
      R.Load(Packed(uint32_t(Data.size()), Bad));
      R.Unpack();
      EXPECT_EQ(State.UnpackedImageSize, 0u);
      R.ExpectOnlyOutputLeft();
    }
  }
}

// Every cut of a stream and every flipped bit in it fails cleanly: CRC32, the index and the
// structure of the format leave nothing undetected, and the decoder reads no byte it was not
// given (the input ends where the pool block ends, under AddressSanitizer).
TEST(ImageUnpack, EveryTruncationAndEveryFlippedByteFails) {
  const Bytes Data = Sample(3000, 5);
  const Bytes Stream = Xz(Data, "--check=crc32 --block-size=1000");
  for (size_t Cut = 0; Cut < Stream.size(); ++Cut) {
    SCOPED_TRACE("cut at " + std::to_string(Cut));
    UnpackRun R;
    R.Load(Packed(uint32_t(Data.size()), Bytes(Stream.begin(), Stream.begin() + Cut)));
    R.Unpack();
    EXPECT_EQ(State.UnpackedImageSize, 0u);
    R.ExpectOnlyOutputLeft();
  }
  for (size_t At = 0; At < Stream.size(); ++At) {
    for (uint8_t Mask : {uint8_t(0x01), uint8_t(0x80)}) {
      SCOPED_TRACE("byte " + std::to_string(At) + " ^ " + std::to_string(Mask));
      Bytes Bad = Stream;
      Bad[At] ^= Mask;
      UnpackRun R;
      R.Load(Packed(uint32_t(Data.size()), Bad));
      R.Unpack();
      EXPECT_EQ(State.UnpackedImageSize, 0u);
      R.ExpectOnlyOutputLeft();
    }
  }
}

TEST(ImageUnpack, ImageShorterThanItsPrefixIsOnlyReleased) {
  for (size_t Size : {0, 1, 3}) {
    SCOPED_TRACE(Size);
    UnpackRun R;
    R.Load(Bytes(Size, 0x10));
    R.Unpack();
    EXPECT_EQ(State.UnpackedImage, nullptr);
    EXPECT_EQ(State.UnpackedImageSize, 0u);
    R.ExpectOnlyOutputLeft();
  }
}

// The image lookup has no way to report a failed allocation of its copy; a missing image is
// nothing to unpack and nothing to release.
TEST(ImageUnpack, MissingLoadedImageIsNotReadOrReleased) {
  UnpackRun R;
  State.LoadedImage = nullptr;
  State.LoadedImageSize = 5000;
  R.Unpack();
  EXPECT_EQ(State.UnpackedImage, nullptr);
  EXPECT_EQ(State.UnpackedImageSize, 0u);
  R.ExpectOnlyOutputLeft();
}

TEST(ImageUnpack, ReadImageBytesServesTheUnpackedImageToItsRealEnd) {
  const Bytes Data = Sample(1000, 3);
  UnpackRun R;
  R.Load(Packed(1200, Xz(Data, "--check=crc32")));  // 200 bytes more announced than produced
  R.Unpack();
  ASSERT_EQ(State.UnpackedImageSize, Data.size());
  EXPECT_EQ(R.Read(0), Bytes{});
  EXPECT_EQ(R.Read(600), Bytes(Data.begin(), Data.begin() + 600));
  EXPECT_EQ(R.Read(~UINTN(0)), Bytes(Data.begin() + 600, Data.end())) << "a huge count delivers the rest";
  EXPECT_EQ(State.UnpackedReadOffset, Data.size());
  EXPECT_EQ(R.Read(16), Bytes{});
  EXPECT_EQ(State.UnpackedReadOffset, Data.size()) << "at the end the offset stays";
  EXPECT_EQ(State.LoadedReadOffset, 0u);
}

TEST(ImageUnpack, ReadImageBytesServesAPlainImageFromItsFirstByte) {
  const Bytes Plain = Sample(700, 4);
  UnpackRun R;
  R.Load(Plain);
  State.ImageCompressed = FALSE;
  EXPECT_EQ(R.Read(4), Bytes(Plain.begin(), Plain.begin() + 4)) << "no prefix is skipped";
  EXPECT_EQ(R.Read(1000), Bytes(Plain.begin() + 4, Plain.end()));
  EXPECT_EQ(R.Read(1), Bytes{});
  EXPECT_EQ(State.LoadedReadOffset, Plain.size());
  EXPECT_EQ(State.UnpackedReadOffset, 0u);
  emu::Platform::Scope S(R.P, "Vantrel");
  FreePool(State.LoadedImage);  // the download's release of a plain image
  State.LoadedImage = nullptr;
}

// Every allocation of an unpacking, failed in turn: no defect, no leak, no bytes, and the
// loaded image is released all the same.
TEST(ImageUnpack, FaultSweepOverEveryAllocation) {
  const Bytes Data = Sample(20000, 6);
  const Bytes Image = Packed(uint32_t(Data.size()), Xz(Data, "--check=crc32 --block-size=5000"));
  uint64_t Calls = 0;
  {
    UnpackRun R;
    R.Load(Image);
    R.Unpack();
    ASSERT_EQ(R.Unpacked(), Data);
    Calls = R.P.Faults().Calls().size();
  }
  ASSERT_EQ(Calls, 3u) << "the decoder's state, its LZMA2 state and the output, whatever the blocks";
  for (uint64_t I = 0; I < Calls; ++I) {
    SCOPED_TRACE("failing allocation " + std::to_string(I));
    UnpackRun R;
    R.Load(Image);
    R.P.Faults().FailNth(I);
    R.Unpack();
    EXPECT_EQ(State.UnpackedImageSize, 0u);
    ASSERT_EQ(R.P.Faults().Failed().size(), 1u);
    EXPECT_EQ(R.P.Faults().Failed()[0].Service, "AllocatePool");
    R.ExpectOnlyOutputLeft();
    if (I < 2) {
      EXPECT_EQ(State.UnpackedImage, nullptr) << "no decoder: nothing is decoded or allocated";
    }
  }
}

// Beside the loaded image and the output buffer the unpacking holds only the decoder's own
// state, whatever the stream's dictionary and however its blocks are cut: the output is the
// dictionary.
TEST(ImageUnpack, MemoryBeyondInputAndOutputIsTheDecodersStateAlone) {
  const Bytes Data = Sample(1 << 20, 7);
  const Bytes OneBlock = Xz(Data, "--check=crc32 --lzma2=dict=64MiB");
  const std::vector<std::pair<const char*, Bytes>> Streams = {
      {"one block, 64 MiB dictionary", OneBlock},
      {"one block, 3 GiB dictionary byte", WithBlockHeaderByte(OneBlock, 4, 39)},
      {"one block, check None", Xz(Data, "--check=none")},
      {"blocks of 256 KiB with sizes in their headers", Xz(Data, "-T2 --check=crc32 --block-size=256KiB")},
      {"blocks of 8 KiB", Xz(Data, "--check=crc32 --block-size=8KiB")},
  };
  for (const auto& [Name, Stream] : Streams) {
    SCOPED_TRACE(Name);
    UnpackRun R;
    const Bytes Image = Packed(uint32_t(Data.size()), Stream);
    R.Load(Image);
    R.P.Dxe().BootPool().ResetHighWaterMark();
    R.Unpack();
    ASSERT_EQ(R.Unpacked(), Data);
    const size_t Beyond = R.P.Dxe().BootPool().HighWaterMark() - Image.size() - Data.size();
    EXPECT_LT(Beyond, size_t(64) << 10);
  }
}

// A block header that states fewer bytes than its block produces fails the unpacking.
TEST(ImageUnpack, BlockThatOutrunsItsHeaderFails) {
  const Bytes Data = Sample(1 << 20, 8);
  const Bytes Stream = Xz(Data, "-T2 --check=crc32 --block-size=256KiB");
  for (lzma_vli Stated : {lzma_vli(262143), lzma_vli(4096), lzma_vli(1)}) {
    SCOPED_TRACE(Stated);
    UnpackRun R;
    R.Load(Packed(uint32_t(Data.size()), WithFirstBlockStating(Stream, Stated)));
    R.Unpack();
    EXPECT_EQ(State.UnpackedImageSize, 0u);
    R.ExpectOnlyOutputLeft();
  }
}

// The xz project's own test streams (good, bad and unsupported ones), each behind an announced
// size of 1 MiB: the driver gives the verdict and the bytes of liblzma held to the same rules, and
// both give the verdict the stream's name calls for under those rules.
TEST(ImageUnpack, XzProjectTestStreamsMatchLiblzma) {
  // Stream: the file itself. Byte 7 of a stream header holds the check type.
  auto ShouldAccept = [](const std::string& Name, const Bytes& Stream) {
    if (Name.size() < 3 || Name.compare(Name.size() - 3, 3, ".xz") != 0) return false;  // .lz, .lzma
    if (Stream.size() < 12 || (Stream[7] & 0x0F) > 1) return false;
    // Only the first stream is read, so whatever follows an empty stream does not count.
    if (Name.rfind("bad-0cat", 0) == 0 || Name.rfind("bad-0pad", 0) == 0) return true;
    if (Name.rfind("good-", 0) != 0) return false;
    for (const char* Refused : {"x86", "sparc", "arm64", "delta", "bcj"})
      if (Name.find(Refused) != std::string::npos) return false;
    return true;
  };
  size_t Files = 0, Accepted = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(XZ_TEST_FILES)) {
    const std::string Name = Entry.path().filename().string();
    if (Name == "README") continue;
    SCOPED_TRACE(Name);
    std::ifstream In(Entry.path(), std::ios::binary);
    const Bytes Stream((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    const Bytes Image = Packed(1 << 20, Stream);
    const oracle::Verdict Expected = oracle::UnpackWithLiblzma(Image.data(), Image.size());
    EXPECT_EQ(Expected.Accepted, ShouldAccept(Name, Stream)) << "liblzma held to the rules";
    UnpackRun R;
    R.Load(Image);
    R.Unpack();
    EXPECT_EQ(R.Unpacked(), Expected.Output);
    if (Expected.Accepted) {
      EXPECT_NE(State.UnpackedImage, nullptr);
    }
    R.ExpectOnlyOutputLeft();
    ++Files;
    Accepted += Expected.Accepted;
  }
  EXPECT_GE(Files, 90u) << "the xz-utils test streams are all there";
  EXPECT_GE(Accepted, 15u);
}

}  // namespace
