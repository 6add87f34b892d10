// The report's text: headings, bytes, where the images lie, a controller's faults and what it
// received.
#include <algorithm>
#include <iomanip>
#include <sstream>

#include "ScenarioPhases.h"
#include "core/Format.h"

namespace fwsim::boot {

using emu::Hex;

namespace {

std::string FileText(const ImageFile& F) {
  std::ostringstream Text;
  Text << F.Name << " (";
  if (F.Packed)
    Text << F.Bytes.size() << " bytes packed" << (F.Plain.empty() ? "" : ", " + std::to_string(F.Plain.size()) + " plain");
  else
    Text << F.Bytes.size() << " bytes";
  Text << ")";
  return Text.str();
}

}  // namespace

std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + I);
  return Out;
}

std::string HexBytes(const std::vector<uint8_t>& Bytes) {
  std::ostringstream Out;
  for (size_t I = 0; I < Bytes.size(); ++I) Out << (I ? " " : "") << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << int(Bytes[I]);
  return Out.str();
}

void Heading(std::ostream& Out, const char* Phase, const std::string& Module, EFI_STATUS Status) {
  Out << std::left << std::setw(5) << Phase << std::setw(22) << Module << emu::StatusName(Status) << "\n";
}

// Where firmware images lie, as one line's worth of text.
std::string StorageText(const Scenario& S) {
  std::string Text;
  auto Holds = [&](const std::string& Where, const std::vector<std::string>& Files) {
    Text += (Text.empty() ? "" : "; ") + Where + " holds ";
    if (Files.empty()) Text += "nothing";
    for (size_t I = 0; I < Files.size(); ++I) Text += (I ? ", " : "") + Files[I];
  };
  for (const auto& Fs : S.FileSystems) {
    std::vector<std::string> Files;
    for (const auto& F : Fs.Files) Files.push_back(FileText(F));
    Holds(Fs.Name, Files);
  }
  for (const auto& Fv : S.FirmwareVolumes) {
    std::vector<std::string> Files;
    for (const auto& F : Fv.Files) Files.push_back(emu::GuidText(F.Guid) + " " + (F.HasName ? FileText(F.Image) : "(no name)"));
    Holds("firmware volume " + Fv.Name, Files);
  }
  return Text.empty() ? "no file system or firmware volume" : Text;
}

// The faults a controller was given, so that a report says why its traffic looks as it does: each
// failing receive call with what it would have taken, and a fault the boot never reached as such.
std::string FaultText(const ScenarioController& Given, const emu::BluetoothControllerDouble& Controller) {
  std::vector<std::string> Parts;
  if (Given.FailDescriptor) Parts.push_back("device descriptor unreadable");
  if (Given.OverReport) Parts.push_back("event and reply lengths over-reported by " + std::to_string(Given.OverReport) + " bytes");
  const auto& Calls = Controller.ReceiveCalls();
  const std::string CallsMade = std::to_string(Calls.size()) + (Calls.size() == 1 ? " receive call" : " receive calls") + " made";
  for (size_t Call : Given.FailingReceives)
    Parts.push_back("receive call " + std::to_string(Call) + " fails (" +
                    (Call < Calls.size() ? Calls[Call].Takes : "never reached: " + CallsMade) + ")");
  for (const auto& [Opcode, Event] : Given.Answers) Parts.push_back("answers " + Hex(Opcode, 4) + " with " + HexBytes(Event));
  // Download packets the driver sent, a refused one included (the model keeps only those taken).
  const size_t Sent = size_t(std::count_if(Controller.Packets().begin(), Controller.Packets().end(),
                                           [](const auto& P) { return P.ToController && P.Kind == "acl"; }));
  const std::string NotReached = " (never reached: " + std::to_string(Sent) + (Sent == 1 ? " download packet" : " download packets") + " sent)";
  auto Packet = [&](size_t N) { return std::to_string(N) + (N < Sent ? "" : NotReached); };
  if (Given.CompleteAfterPacket) {
    std::string Text = "reports completion after download packet " + Packet(*Given.CompleteAfterPacket);
    if (*Given.CompleteAfterPacket < Sent && Given.StallFromPacket && *Given.CompleteAfterPacket >= *Given.StallFromPacket)
      Text += " (never reached: no reply comes from packet " + std::to_string(*Given.StallFromPacket) + " on)";
    Parts.push_back(Text);
  }
  if (Given.FailSendAtPacket)
    Parts.push_back("refuses download packet " + std::to_string(*Given.FailSendAtPacket) + " with " +
                    emu::StatusName(Given.FailSendStatus) + (*Given.FailSendAtPacket < Sent ? "" : NotReached));
  if (Given.StallFromPacket) Parts.push_back("no reply from download packet " + Packet(*Given.StallFromPacket) + " on");
  std::string Text;
  for (const auto& Part : Parts) Text += (Text.empty() ? "" : "; ") + Part;
  return Text;
}

// What the controller put together from the download, against the plain images the scenario holds:
// the whole of one, or its beginning when the download ended before the image did (the controller
// reported completion early, or a packet failed).
std::string ReceivedText(const Scenario& S, const emu::BluetoothControllerDouble& Controller) {
  std::vector<const std::vector<uint8_t>*> Plains;
  for (const auto& Fs : S.FileSystems)
    for (const auto& F : Fs.Files)
      if (!F.Plain.empty()) Plains.push_back(&F.Plain);
  for (const auto& Fv : S.FirmwareVolumes)
    for (const auto& F : Fv.Files)
      if (!F.Image.Plain.empty()) Plains.push_back(&F.Image.Plain);
  for (const auto* Plain : Plains)
    if (Controller.DownloadedEquals(*Plain)) return "image received equals the plain image";
  // The driver stops at the completion event, so an early end shows as the last reply read.
  std::string Ended;
  for (const auto& Packet : Controller.Packets())
    if (Packet.Kind == "acl-reply")
      Ended = Packet.CompletesDownload
                  ? "the controller ended the download early, reporting completion after packet " +
                        std::to_string(Controller.AclPackets() - 1) + "; "
                  : "";
  for (const auto* Plain : Plains)
    if (Controller.DownloadedBegins(*Plain))
      return Ended + "image received: the first " + std::to_string(Controller.Downloaded().size()) + " of the plain image's " +
             std::to_string(Plain->size()) + " bytes";
  return Ended + "image received DIFFERS FROM the plain image";
}

}  // namespace fwsim::boot
