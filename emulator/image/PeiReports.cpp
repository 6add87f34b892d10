// The status-code reports of IA32 images, carried to the host's status-code router.
#include <cstring>
#include <vector>

#include "Pi/PiStatusCode.h"
#include "core/Format.h"
#include "image/PeiGuest.h"
#include "pei/PeiCore.h"

namespace emu {

// A report of an image goes to whatever fills the core's ReportStatusCode slot (the status-code
// router), its data carried across: the header as the image wrote it and, for string data, the
// block after it with the string's pointer moved to the host copy.
EFI_STATUS PeiGuest::ReportStatusCode(const StubCall& C) {
  auto Host = reinterpret_cast<EFI_PEI_REPORT_STATUS_CODE>((*Core_.Services())->ReportStatusCode);
  if (Host == nullptr) return EFI_UNSUPPORTED;  // no router: as if the slot were empty
  const Layout& L = M_.L();
  EFI_GUID Caller{};
  if (C.Arg(4) != 0) Caller = ReadGuid(C.Arg(4));
  std::vector<uint8_t> Block;
  uint64_t Data = C.Arg(5);
  if (Data != 0) {
    EFI_STATUS_CODE_DATA Header;
    M_.Read(Data, &Header, sizeof(Header));
    const size_t GuestFixed = L.EFI_STATUS_CODE_STRING_DATA_Size - sizeof(EFI_STATUS_CODE_DATA);
    const size_t HostFixed = sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA);
    if (GuidEquals(Header.Type, gEfiStatusCodeDataTypeStringGuid) && Header.Size >= GuestFixed) {
      Block.resize(sizeof(EFI_STATUS_CODE_STRING_DATA) + Header.Size - GuestFixed);
      auto* S = reinterpret_cast<EFI_STATUS_CODE_STRING_DATA*>(Block.data());
      S->DataHeader = Header;
      S->DataHeader.Size = UINT16(HostFixed + Header.Size - GuestFixed);
      S->StringType = EFI_STRING_TYPE(M_.ReadUint(Data + L.EFI_STATUS_CODE_STRING_DATA_StringType, 4));
      M_.Read(Data + L.EFI_STATUS_CODE_STRING_DATA_Size, Block.data() + sizeof(EFI_STATUS_CODE_STRING_DATA),
              Header.Size - GuestFixed);
      uint64_t Text = M_.ReadPointer(Data + L.EFI_STATUS_CODE_STRING_DATA_String);
      uint64_t Rest = Data + L.EFI_STATUS_CODE_STRING_DATA_Size, End = Data + sizeof(Header) + Header.Size;
      // A string outside the block stays outside it, for the router to judge.
      S->String.Ascii = Text >= Rest && Text < End
                            ? reinterpret_cast<const CHAR8*>(Block.data() + sizeof(EFI_STATUS_CODE_STRING_DATA) + (Text - Rest))
                            : reinterpret_cast<const CHAR8*>(Block.data() + Block.size());
    } else {
      Block.resize(sizeof(Header));
      std::memcpy(Block.data(), &Header, sizeof(Header));
    }
  }
  return Host(Core_.Services(), EFI_STATUS_CODE_TYPE(C.Arg(1)), EFI_STATUS_CODE_VALUE(C.Arg(2)),
              UINT32(C.Arg(3)), C.Arg(4) != 0 ? &Caller : nullptr,
              Data != 0 ? reinterpret_cast<const EFI_STATUS_CODE_DATA*>(Block.data()) : nullptr);
}

}  // namespace emu
