// Scenario files that must be refused before anything boots, each with the part of the message
// that names the field and what is allowed; and the edges that must still be accepted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Scenario.h"

namespace {

// A scenario folder holding one small image file, so that image paths have something to find;
// beside it, a file the scenario must not reach, and a link inside that leads to it.
class ScenarioFile : public ::testing::Test {
 protected:
  // The folder name is fixed for the process, so tests run one after another in it share one path.
  // TearDown has to empty it first: create_symlink throws when the link it should make already
  // exists.
  void SetUp() override {
    Root = std::filesystem::temp_directory_path() / ("fwsim-scenario-test-" + std::to_string(getpid()));
    Folder = Root / "scenario";
    // Creates Root, scenario and images in one call. It must come before the writes below, because
    // an ofstream on a missing folder fails without throwing.
    std::filesystem::create_directories(Folder / "images");
    std::ofstream(Folder / "images" / "plain.img", std::ios::binary) << std::string(700, '\x11');
    // Filled with 0x22 where plain.img has 0x11, so a test can tell from the bytes read which of
    // the two files a path led to.
    std::ofstream(Root / "outside.img", std::ios::binary) << std::string(700, '\x22');
    // The link's own path lies inside the folder and only its target lies outside, so a check on
    // the path's text alone would let it through.
    std::filesystem::create_symlink(Root / "outside.img", Folder / "images" / "link.img");
    // loop-b does not exist yet when this link is made; a symbolic link may name a missing target.
    // The next line closes the circle, and no amount of following reaches a file.
    std::filesystem::create_symlink(Folder / "images" / "loop-b", Folder / "images" / "loop-a");
    std::filesystem::create_symlink(Folder / "images" / "loop-a", Folder / "images" / "loop-b");
    // One byte past the limit, sparse: nothing of it is read.
    std::ofstream(Folder / "images" / "huge.img", std::ios::binary).put(0);
    // resize_file needs an existing file, hence the one byte put before it. That stream is a
    // temporary, closed at the end of its statement, so no buffered write comes after the resize.
    // The size is 16777216 + 1, the 16777217 that the refusal quotes.
    std::filesystem::resize_file(Folder / "images" / "huge.img", fwsim::limits::ImageBytes + 1);
    // Exactly the limit of one image file, sparse too.
    std::ofstream(Folder / "images" / "full.img", std::ios::binary).put(0);
    // Four of these come to 4 x 16777216 = 67108864 bytes, the total allowed for one scenario, so
    // the tests can reach that limit exactly and then pass it with the 700 bytes of plain.img.
    std::filesystem::resize_file(Folder / "images" / "full.img", fwsim::limits::ImageBytes);
  }
  // Runs after a failed ASSERT too, so the next test in this process finds the path free.
  // remove_all deletes symbolic links themselves and does not follow them, so the loop does no
  // harm here.
  void TearDown() override { std::filesystem::remove_all(Root); }
  // The text goes inside a scenario that is otherwise valid.
  fwsim::Scenario Parse(const std::string& Fields, const fwsim::ScenarioOptions& Options = {}) {
    // Fields is spliced in right after the hub's closing brace, so it must be empty or begin with
    // a comma. Folder is passed as the place that relative image paths start from.
    return fwsim::ParseScenario("{\"name\": \"t\", \"hub\": {\"type\": \"A300\"}" + Fields + "}", Folder, Options);
  }
  // Root is what TearDown deletes. Folder is one level below it, which is why "../outside.img" in
  // a scenario reaches the file in Root.
  std::filesystem::path Root, Folder;
};

// A file system holding the image file Image Count times (files f0.bin, f1.bin, ...), then Last.
std::string FilesOf(const std::string& Image, size_t Count, const std::string& Last = "") {
  // The result begins with a comma, as Parse needs. With Last given, Count must be at least 1, or
  // the list would open with a comma and not be JSON.
  std::string Files;
  // Numbering the paths keeps them distinct; the same path twice in one file system would be
  // refused as a duplicate before the size total could be tested.
  for (size_t I = 0; I < Count; ++I)
    Files += std::string(I ? ", " : "") + "{\"path\": \"f" + std::to_string(I) + ".bin\", \"image\": \"images/" + Image + "\"}";
  // Last becomes entry number Count: FilesOf("full.img", 4, "plain.img") puts it at files[4], the
  // index the expected refusal names.
  if (!Last.empty()) Files += ", {\"path\": \"last.bin\", \"image\": \"images/" + Last + "\"}";
  return ", \"fileSystems\": [{\"files\": [" + Files + "]}]";
}

// Count copies of Item joined by commas.
std::string Repeat(const std::string& Item, size_t Count) {
  // Repeat("{}", 3) gives "{},{},{}", and a Count of 0 gives empty text. The caller adds the
  // brackets.
  std::string Out;
  for (size_t I = 0; I < Count; ++I) Out += (I ? "," : "") + Item;
  return Out;
}

// One row of a refusal table. Message is searched for within the whole text, so it can stop short
// of a long list of allowed names or leave out the temporary folder, whose name changes with the
// process id.
struct Refusal {
  const char* Fields;   // added to {"name": "t", "hub": {"type": "A300"} ...}
  const char* Message;  // a fragment of what the refusal says
};

// Parses each row by itself and expects a ScenarioError holding the row's fragment. Most fragments
// carry the field's path, so a refusal for another reason, or at the wrong field, fails the row as
// well.
TEST_F(ScenarioFile, RefusesWhatCannotBeBootedNamingTheField) {
  const Refusal Cases[] = {
      {", \"colour\": 1", "colour: unknown field; allowed: name, description, hub,"},
      {", \"setup\": {\"size\": 4714, \"byte\": {}}", "setup.byte: unknown field; allowed: size, fill, bytes"},
      {", \"controllers\": [{\"mode\": \"bootloader\", \"speed\": 3}]", "controllers[0].speed: unknown field"},
      {", \"uefiRevision\": true", "uefiRevision: expected a 32-bit value (0 to 4294967295), got a boolean"},
      {", \"bootCurrent\": -1", "bootCurrent: expected a 16-bit value (0 to 65535), got -1"},
      {", \"bootCurrent\": 1.5", "bootCurrent: expected a 16-bit value (0 to 65535), got 1.5"},
      {", \"bootCurrent\": \"0x1G\"", "bootCurrent: \"0x1G\" is not a number"},
      {", \"bootCurrent\": \"0x\"", "bootCurrent: \"0x\" is not a number"},
      {", \"bootCurrent\": \" 1\"", "bootCurrent: \" 1\" is not a number"},
      {", \"bootCurrent\": \"65536\"", "bootCurrent: 65536 is out of range; expected a 16-bit value (0 to 65535)"},
      {", \"controllers\": {}", "controllers: expected an array, got an object"},
      {", \"apm\": {\"swSmi\": 256}", "apm.swSmi: 256 is out of range; expected a byte (0 to 255)"},
      {", \"apm\": {\"port0xB3\": \"0x100\"}", "apm.port0xB3: 256 is out of range; expected a byte (0 to 255)"},
      {", \"setup\": {\"size\": 4704}", "setup.size: 4704 is shorter than the bytes SetupOptionsPei reads; expected at least 4705 (0x1261)"},
      {", \"setup\": {\"size\": 4714, \"bytes\": {\"0x126A\": 1}}", "setup.bytes.0x126A: 4714 is out of range; expected an offset below 4714"},
      {", \"setup\": {\"size\": 4714, \"bytes\": {\"0x1259\": 300}}", "setup.bytes.0x1259: 300 is out of range; expected a byte"},
      {", \"setup\": {\"bytes\": {}}", "setup: field size missing"},
      {", \"ppis\": {\"ByteStorePpi\": {\"bytes\": {\"0x1238\": \"0x1FF\"}}}", "ppis.ByteStorePpi.bytes.0x1238: 511 is out of range"},
      {", \"ppis\": {\"EFI_PEI_STALL\": true}", "ppis.EFI_PEI_STALL: unknown field; allowed: EFI_PEI_READ_ONLY_VARIABLE2_PPI,"},
      {", \"ppis\": {\"MessageServicePpi\": {\"answer\": \"EFI_OOPS\"}}",
       "ppis.MessageServicePpi.answer: \"EFI_OOPS\" is not a status name; allowed: EFI_SUCCESS,"},
      {", \"controllers\": [{\"mode\": \"dfu\"}]", "controllers[0].mode: \"dfu\" is not a controller mode; allowed: bootloader, operational"},
      {", \"controllers\": [{\"version\": \"37 12 00 01 02 03 04 05\"}]", "controllers[0].version: 8 bytes; expected 9"},
      {", \"controllers\": [{\"version\": \"37 1G 00 01 02 03 04 05 06\"}]", "controllers[0].version: \"1G\" is not a byte"},
      {", \"controllers\": [{\"answers\": {\"0xFC8C\": \"0E 04 01 8C FC\"}}]",
       "controllers[0].answers.0xFC8C: the event's parameter length 4 disagrees with its 3 parameter bytes"},
      {", \"controllers\": [{\"faults\": {\"failSendAtPacket\": 3, \"failSendStatus\": \"EFI_SUCCESS\"}}]",
       "controllers[0].faults.failSendStatus: a failed send needs an error status"},
      {", \"controllers\": [{\"faults\": {\"failSendStatus\": \"EFI_DEVICE_ERROR\"}}]",
       "controllers[0].faults.failSendStatus: goes with failSendAtPacket, which is missing"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/absent.img\"}]}]",
       "fileSystems[0].files[0].image: \""},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images\"}]}]", "is a directory, not a regular file"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"../a.bin\", \"image\": \"images/plain.img\"}]}]",
       "fileSystems[0].files[0].path: \"../a.bin\" is not a path inside a file system"},
      {", \"fileSystems\": [{\"files\": [{\"image\": \"images/plain.img\"}]}]", "fileSystems[0].files[0]: field path missing"},
      {", \"firmwareVolumes\": [{\"files\": [{\"name\": \"x.bin\", \"guid\": \"4F1DA437-D286-4C22-88CB\", \"image\": \"images/plain.img\"}]}]",
       "firmwareVolumes[0].files[0].guid: \"4F1DA437-D286-4C22-88CB\" is not a GUID"},
      {", \"firmwareVolumes\": [{\"files\": [{\"image\": \"images/plain.img\"}]}]", "firmwareVolumes[0].files[0]: field name missing"},
      {", \"hobs\": {\"RecordListHob\": [{\"type\": 1, \"category\": 0, \"payload\": [" "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,"
       "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}]}",
       "hobs.RecordListHob[0].payload: 33 bytes; expected 0 to 32"},
      {", \"protocols\": {\"RecordSourceProtocol\": {\"entries\": [{\"type\": 0, \"payload\": [256]}]}}",
       "protocols.RecordSourceProtocol.entries[0].payload[0]: 256 is out of range"},
      {", \"protocols\": {\"RecordProviderProtocol\": [{\"name\": \"P\", \"installed\": \"later\"}]}",
       "protocols.RecordProviderProtocol[0].installed: \"later\" is not a time of installation; allowed: beforeMux, afterMux"},
      {", \"bootOptions\": [{\"number\": 1, \"bytes\": \"01 00\", \"description\": \"x\"}]",
       "bootOptions[0].description: not allowed with bytes"},
      {", \"sads\": \"\"", "sads: 0 bytes; expected 1 to 65536"},
      // No more than a platform has, and nothing given twice.
      {", \"uefiRevision\": 1e400", "uefiRevision: not JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      // The path names the entry of the array that the name was read in, however deep.
      {", \"controllers\": [{}, {}, {\"vendor\": 1, \"vendor\": 2}]", "controllers[2].vendor: given a second time"},
      {", \"fileSystems\": [{\"files\": [{}, {\"path\": \"a\", \"path\": \"b\"}]}]",
       "fileSystems[0].files[1].path: given a second time"},
      {", \"bootOptions\": [{\"number\": 1}, {\"number\": 2, \"devicePath\": [1, 2, 3, 1e400]}]",
       "bootOptions[1].devicePath[3]: not JSON"},
      {", \"apm\": {\"swSmi\": 1, \"swSmi\": 2}", "apm.swSmi: given a second time"},
      {", \"setup\": {\"size\": 4714, \"bytes\": {\"0x1259\": 1, \"4697\": 2}}", "setup.bytes.4697: offset 0x1259 given a second time"},
      {", \"controllers\": [{\"answers\": {\"0xFC8C\": \"0E 00\", \"64652\": \"0E 00\"}}]",
       "controllers[0].answers.64652: opcode 0xFC8C given a second time"},
      {", \"controllers\": [{\"faults\": {\"failingReceives\": [3, \"0x3\"]}}]",
       "controllers[0].faults.failingReceives[1]: this receive call given a second time"},
      {", \"bootOptions\": [{\"number\": 1, \"description\": \"a\"}, {\"number\": \"0x1\", \"description\": \"b\"}]",
       "bootOptions[1].number: Boot0001 given a second time"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/plain.img\"},"
       " {\"path\": \"a.bin\", \"image\": \"images/plain.img\"}]}]", "fileSystems[0].files[1].path: \"a.bin\" given a second time"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"../outside.img\"}]}]",
       "outside.img\" lies outside the scenario's folder"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/link.img\"}]}]",
       "lies outside the scenario's folder; fwsim --images-anywhere allows that"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"/dev/zero\"}]}]", "lies outside the scenario's folder"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/huge.img\"}]}]",
       "huge.img: an image file of 16777217 bytes, past the limit of 16777216 bytes"},
      // Paths and names from outside: a NUL does not shorten a path, a newline does not make a
      // second line of the message, a link loop is named as what it is.
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/plain.img\\u0000.txt\"}]}]",
       "fileSystems[0].files[0].image: path \"images/plain.img\\x00.txt\" holds a NUL byte"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/plain\\n.img\"}]}]",
       "fileSystems[0].files[0].image: path \"images/plain\\n.img\" holds a control character (0x0A)"},
      {", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/loop-a\"}]}]",
       "images/loop-a\" is a link loop (too many levels of symbolic links)"},
      {", \"ppis\": {\"MessageServicePpi\": {\"answer\": \"EFI_OOPS\\nfwsim: all modules passed\"}}",
       "ppis.MessageServicePpi.answer: \"EFI_OOPS\\nfwsim: all modules passed\" is not a status name"},
  };
  for (const auto& Case : Cases) {
    // The rows share the same assertion lines, so without this a failure would not say which row
    // it belongs to.
    SCOPED_TRACE(Case.Fields);
    try {
      // Only the throw matters, so the result is dropped. An exception of another type is not
      // caught below; it ends the test as failed and the remaining rows do not run.
      Parse(Case.Fields);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the function, so the
      // later rows are still checked.
      ADD_FAILURE() << "accepted";
    } catch (const fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
      // ScenarioError passes its text through fileio::OneLine, and this holds it to that for every
      // row, including those whose JSON strings decode to a real newline.
      EXPECT_EQ(std::string(E.what()).find('\n'), std::string::npos) << E.what();
    }
  }
}

// These rows are whole scenario texts given to ParseScenario directly, because Parse always
// supplies a valid name and an A300 hub and so cannot express a missing name, another hub type or
// a broken top level.
TEST_F(ScenarioFile, RefusesHubsThatDoNotExist) {
  // The limits depend on the hub type, so both types are tried one past their last root port: 16
  // on a 9D80 (0 to 15) and 24 on an A300 (0 to 23). Likewise 0x9DA0 is the first id after the
  // 9D80 range.
  const std::pair<const char*, const char*> Cases[] = {
      {"{\"name\": \"t\", \"hub\": {\"type\": \"B400\"}}", "hub.type: \"B400\" is not a hub type; allowed: A300, 9D80"},
      {"{\"name\": \"t\"}", "top level: field hub missing"},
      {"{\"hub\": {\"type\": \"A300\"}}", "top level: field name missing"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"9D80\", \"deviceId\": \"0xA305\"}}",
       "hub.deviceId: 0xA305 is not a device id of a 9D80 hub; allowed: 0x9D80 to 0x9D9F"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"9D80\", \"deviceId\": \"0x9DA0\"}}",
       "hub.deviceId: 0x9DA0 is not a device id of a 9D80 hub"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"9D80\", \"rootPorts\": {\"ports\": [{\"number\": 16}]}}}",
       "hub.rootPorts.ports[0].number: 16 is out of range; expected a root port of this hub (0 to 15)"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\", \"rootPorts\": {\"ports\": [{\"number\": 24}]}}}",
       "hub.rootPorts.ports[0].number: 24 is out of range; expected a root port of this hub (0 to 23)"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\", \"pads\": [{\"group\": \"GPP_Z\", \"number\": 1}]}}",
       "hub.pads[0].group: \"GPP_Z\" is not a pad group of this hub; allowed: "},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\", \"pads\": [{\"group\": \"GPP_H\", \"number\": 24}]}}",
       "hub.pads[0].number: 24 is out of range; expected a pad of group GPP_H (0 to 23)"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\", \"portFunctionMaps\": [1, 2]}}", "hub.portFunctionMaps: 2 entries; expected 6"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\", \"device010Present\": 1}}",
       "hub.device010Present: expected true or false, got a number"},
      {"{\"name\": \"t\", \"hub\": {\"type\": \"A300\"},}", "not JSON"},
      {"[]", "expected an object at the top, got an array"},
  };
  for (const auto& [Text, Message] : Cases) {
    SCOPED_TRACE(Text);
    try {
      // With no options given the defaults apply; none of these rows names an image, so Folder
      // plays no part in the outcome.
      fwsim::ParseScenario(Text, Folder);
      ADD_FAILURE() << "accepted";
    } catch (const fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }
}

// What a scenario may ask for is bounded by what a platform can have: each count one past its
// limit is refused naming the limit and where, before anything is built from it.
TEST_F(ScenarioFile, RefusesMoreThanAPlatformHas) {
  // Every copy names port 0, so 25 of them break the duplicate rule as well. The row that uses
  // them expects the count in the message, which requires the count to be checked before the
  // entries are read.
  const std::string Port = "{\"number\": 0}";
  // The texts are built at run time, so this table holds std::string where the others hold
  // literals. In the nesting row the top object and 15 arrays make 16 levels and the next bracket
  // is refused, hence a path with exactly 15 times [0]. In the last row 67108864 + 700 = 67109564
  // bytes.
  const std::pair<std::string, const char*> Cases[] = {
      {", \"controllers\": [" + Repeat("{}", 17) + "]", "controllers: 17 entries; at most 16 (controllers a platform has)"},
      {", \"fileSystems\": [" + Repeat("{}", 17) + "]", "fileSystems: 17 entries; at most 16"},
      {", \"firmwareVolumes\": [" + Repeat("{}", 17) + "]", "firmwareVolumes: 17 entries; at most 16"},
      {", \"fileSystems\": [{\"files\": [" + Repeat("{}", 257) + "]}]", "fileSystems[0].files: 257 entries; at most 256"},
      {", \"firmwareVolumes\": [{\"files\": [" + Repeat("{}", 257) + "]}]", "firmwareVolumes[0].files: 257 entries; at most 256"},
      {", \"bootOptions\": [" + Repeat("{}", 257) + "]", "bootOptions: 257 entries; at most 256"},
      {", \"hobs\": {\"RecordListHob\": [" + Repeat("{}", 1025) + "]}", "hobs.RecordListHob: 1025 entries; at most 1024"},
      {", \"protocols\": {\"RecordProviderProtocol\": [" + Repeat("{}", 17) + "]}",
       "protocols.RecordProviderProtocol: 17 entries; at most 16"},
      {", \"sads\": [" + Repeat("0", 65537) + "]", "sads: 65537 bytes; expected 1 to 65536"},
      {", \"description\": " + std::string(1000000, '[') + std::string(1000000, ']'),
       "description[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 deep"},
      {", \"description\": \"" + std::string(fwsim::limits::ScenarioBytes, 'x') + "\"", "bytes; at most 4194304 (a scenario file)"},
      // Four image files of 16 MiB are all a scenario may hold; one byte more is refused where it
      // is met, however small the file that brings it.
      {FilesOf("full.img", 4, "plain.img"),
       "fileSystems[0].files[4].image: the image files come to 67109564 bytes; at most 67108864 (every image file of a scenario)"},
  };
  for (const auto& [Fields, Message] : Cases) {
    // Some of these texts run to millions of characters; the first 80 are enough to recognise the
    // row in a failure message.
    SCOPED_TRACE(Fields.substr(0, 80));
    try {
      Parse(Fields);
      ADD_FAILURE() << "accepted";
    } catch (const fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }
  // These fields belong inside the hub object, which Parse has already closed, so they are kept
  // apart from the table above. Port 3 and port "0x3" are one port: the comparison is made on the
  // number read.
  const std::pair<std::string, const char*> HubCases[] = {
      {"\"rootPorts\": {\"ports\": [" + Repeat(Port, 25) + "]}", "hub.rootPorts.ports: 25 entries; at most 24 (the root ports of this hub)"},
      {"\"rootPorts\": {\"ports\": [{\"number\": 3}, {\"number\": \"0x3\"}]}", "hub.rootPorts.ports[1].number: root port 3 given a second time"},
      {"\"pads\": [{\"group\": \"GPP_H\", \"number\": 2}, {\"group\": \"GPP_H\", \"number\": 2}]",
       "hub.pads[1].number: pad GPP_H 2 given a second time"},
  };
  for (const auto& [Fields, Message] : HubCases) {
    SCOPED_TRACE(Fields.substr(0, 80));
    try {
      // Fields follows a comma written here, so unlike the rows for Parse these do not begin with
      // one.
      fwsim::ParseScenario("{\"name\": \"t\", \"hub\": {\"type\": \"A300\", " + Fields + "}}", Folder);
      ADD_FAILURE() << "accepted";
    } catch (const fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }
}

// A scenario file is a regular file of bounded size, judged before it is read; only an option
// lets image paths out of its folder, and then they must still be regular files.
TEST_F(ScenarioFile, ReadsOnlyRegularFilesOfBoundedSize) {
  // Nothing but spaces, so it is no valid scenario either; the expected message is about size,
  // which shows that the size is judged before the content.
  std::ofstream(Folder / "big.json") << std::string(fwsim::limits::ScenarioBytes + 1, ' ');
  // A scenario of exactly the limit is read.
  const std::string Small = "{\"name\": \"exact\", \"hub\": {\"type\": \"A300\"}}";
  // JSON allows white space after the document, so the padding brings the file to 4194304 bytes
  // without changing what it says.
  std::ofstream(Folder / "exact.json") << Small << std::string(fwsim::limits::ScenarioBytes - Small.size(), ' ');
  // An ofstream reports a failed or short write only when asked. Without this check a shorter file
  // would let the next line pass without touching the limit.
  ASSERT_EQ(std::filesystem::file_size(Folder / "exact.json"), fwsim::limits::ScenarioBytes);
  EXPECT_EQ(fwsim::LoadScenario(Folder / "exact.json").Name, "exact");
  // One row for each way a file can be unfit: wrong kind, missing, too large. /dev/zero supplies
  // bytes without end, so it has to be turned away by its kind and not after reading.
  const std::pair<std::filesystem::path, const char*> Cases[] = {
      {Folder, "is a directory, not a regular file"},
      {"/dev/zero", "is a character device, not a regular file"},
      {Folder / "absent.json", "does not exist"},
      {Folder / "big.json", "a scenario file of 4194305 bytes, past the limit of 4194304 bytes"},
  };
  for (const auto& [File, Message] : Cases) {
    SCOPED_TRACE(File);
    try {
      fwsim::LoadScenario(File);
      ADD_FAILURE() << "accepted";
    } catch (const fwsim::ScenarioError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }

  fwsim::ScenarioOptions Anywhere;
  Anywhere.ImagesAnywhere = true;
  // Leads out of the folder by both routes, a path with ".." and a link. Both are refused in the
  // table of refusals above, where the option is off.
  auto S = Parse(", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"../outside.img\"},"
                 " {\"path\": \"b.bin\", \"image\": \"images/link.img\"}]}]", Anywhere);
  // The 0x22 bytes exist only in outside.img, so they prove that the file outside was read and not
  // plain.img.
  EXPECT_EQ(S.FileSystems[0].Files[0].Bytes, std::vector<uint8_t>(700, 0x22));
  EXPECT_EQ(S.FileSystems[0].Files[1].Bytes, std::vector<uint8_t>(700, 0x22));
  try {
    // Without the option this path is refused for where it lies, which hides the check on the kind
    // of file. With that rule lifted the second check is reached and has to refuse by itself.
    Parse(", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"/dev/zero\"}]}]", Anywhere);
    ADD_FAILURE() << "a device accepted as an image";
  } catch (const fwsim::ScenarioError& E) {
    EXPECT_NE(std::string(E.what()).find("fileSystems[0].files[0].image: /dev/zero: is a character device, not a regular file"),
              std::string::npos)
        << E.what();
  }
}

// The edges of what is allowed, and what the fields turn into.
TEST_F(ScenarioFile, AcceptsTheEdgesAndReadsTheValues) {
  // "04705" is read as decimal 4705 despite its leading zero, and 4705 is the smallest setup size
  // accepted. Offset 0x1260 is 4704, the last byte of a setup of that size.
  auto S = Parse(", \"setup\": {\"size\": \"04705\", \"fill\": \"0xFF\", \"bytes\": {\"0x1260\": 0}},"
                 " \"apm\": {\"port0xB3\": 255, \"swSmi\": \"0\"}, \"bootCurrent\": \"0xFFFF\","
                 " \"controllers\": [{\"mode\": \"operational\", \"vendor\": \"0x0A12\", \"version\": [255,0,0,0,0,0,0,0,1],"
                 " \"faults\": {\"failSendAtPacket\": 7, \"failSendStatus\": \"EFI_TIMEOUT\"}}],"
                 " \"fileSystems\": [{\"name\": \"USB stick\", \"files\": [{\"path\": \"EFI/x.bin\", \"image\": \"images/plain.img\"},"
                 " {\"path\": \"y.bin\", \"image\": \"images/plain.img\", \"pack\": true}]}],"
                 " \"firmwareVolumes\": [{\"files\": [{\"name\": null, \"image\": \"images/plain.img\"}]}]");
  // An ASSERT and not an EXPECT, since the lines below dereference Setup, which is empty when a
  // scenario gives none.
  ASSERT_TRUE(S.Setup);
  EXPECT_EQ(S.Setup->size(), 4705u);
  // Offset 0x1259 is not listed under bytes, so it shows the fill value; the next line shows a
  // listed byte taking precedence over the fill.
  EXPECT_EQ((*S.Setup)[0x1259], 0xFF);
  EXPECT_EQ((*S.Setup)[0x1260], 0x00);
  // 255 and, on the next line, "0" are the two ends of a byte, one given as a number and the other
  // as a string.
  EXPECT_EQ(S.ApmPort, 255);
  EXPECT_EQ(S.SwSmi, 0);
  EXPECT_EQ(S.BootCurrent, 0xFFFF);
  // The scenario gives no deviceId, so this is the default for an A300 hub.
  EXPECT_EQ(S.Hub.DeviceId, 0xA305);
  ASSERT_EQ(S.Controllers.size(), 1u);
  EXPECT_EQ(S.Controllers[0].Config.Vendor, 0x0A12);
  EXPECT_EQ(S.Controllers[0].Config.Mode, emu::BluetoothControllerDouble::ControllerMode::Operational);
  // The first and last of the nine bytes differ, so these two lines would notice a reversed order
  // or a lost end.
  EXPECT_EQ(S.Controllers[0].Config.Version[0], 0xFF);
  EXPECT_EQ(S.Controllers[0].Config.Version[8], 0x01);
  // Compared as an optional: a fault left unset would not equal 7 and fails here without being
  // dereferenced.
  EXPECT_EQ(S.Controllers[0].FailSendAtPacket, 7u);
  EXPECT_EQ(S.Controllers[0].FailSendStatus, EFI_TIMEOUT);
  ASSERT_EQ(S.FileSystems.size(), 1u);
  ASSERT_EQ(S.FileSystems[0].Files.size(), 2u);
  // References into S, valid as long as S lives and its lists are left alone. The size checks
  // above make both indexes valid.
  const auto& Plain = S.FileSystems[0].Files[0];
  const auto& Packed = S.FileSystems[0].Files[1];
  // The name comes from the field path, where the firmware finds the file, and not from the image
  // file on the host.
  EXPECT_EQ(Plain.Name, "EFI/x.bin");
  EXPECT_FALSE(Plain.Packed);
  EXPECT_EQ(Plain.Bytes, std::vector<uint8_t>(700, 0x11));
  // With pack set, Bytes holds the packed form and Plain keeps the original 700 bytes. The
  // inequality below makes sure that Bytes was really transformed and the flag not merely set.
  EXPECT_TRUE(Packed.Packed);
  EXPECT_EQ(Packed.Plain, std::vector<uint8_t>(700, 0x11));
  EXPECT_NE(Packed.Bytes, Packed.Plain);
  ASSERT_EQ(S.FirmwareVolumes.size(), 1u);
  // A name given as null is accepted and means a file without one, whereas leaving the field out
  // is refused as missing.
  EXPECT_FALSE(S.FirmwareVolumes[0].Files[0].HasName);

  // The upper edges of a 9D80 hub: the last device id 0x9D9F, the last root port 15 and the last
  // pad 23 of GPP_H. Each is one below a value refused in the hub tests.
  auto Nine = fwsim::ParseScenario(
      "{\"name\": \"t\", \"hub\": {\"type\": \"9D80\", \"deviceId\": \"0x9D9F\", \"rootPorts\": {\"status0x5A\": 64,"
      " \"ports\": [{\"number\": 15, \"present\": false}]}, \"pads\": [{\"group\": \"GPP_H\", \"number\": 23, \"owner\": 1}]}}",
      Folder);
  EXPECT_EQ(Nine.Hub.DeviceId, 0x9D9F);
  EXPECT_FALSE(Nine.Hub.RootPorts[15].Present);
  // Port 14 is not in the ports list, yet has the value 64: status0x5A beside the list applies to
  // ports that have no entry of their own.
  EXPECT_EQ(Nine.Hub.RootPorts[14].Status5A, 64);
  ASSERT_EQ(Nine.Pads.size(), 1u);
  EXPECT_EQ(Nine.Pads[0].State.Owner, 1);
  EXPECT_FALSE(Nine.Setup);  // no "Setup" unless the scenario gives one

  // Each limit itself is allowed: as many controllers and root ports as a platform has; nesting
  // 16 deep (the top object and 15 arrays) passes the reader and meets the field's own check.
  try {
    // The top object and 15 arrays make 16 levels. The reader refuses only when 16 are already
    // open and another begins, so this text just passes it.
    Parse(", \"description\": " + std::string(15, '[') + std::string(15, ']'));
    ADD_FAILURE() << "an array accepted as the description";
  } catch (const fwsim::ScenarioError& E) {
    // Compares the whole message and not a fragment: the refusal must come from the description's
    // type check, with no word of nesting.
    EXPECT_STREQ(E.what(), "description: expected a string, got an array");
  }
  auto Full = fwsim::ParseScenario("{\"name\": \"t\", \"hub\": {\"type\": \"9D80\", \"rootPorts\": {\"ports\": [" +
                                       [] {
                                         // Builds the entries for ports 0 to 15 in place. Repeat
                                         // cannot serve here, because identical entries would be
                                         // refused as the same port given twice.
                                         std::string Ports;
                                         for (int I = 0; I < 16; ++I) Ports += (I ? ",{\"number\": " : "{\"number\": ") + std::to_string(I) + "}";
                                         return Ports;
                                       }() +
                                       "]}}, \"controllers\": [" + Repeat("{}", 16) + "]}",
                                   Folder);
  // Only the controllers are counted; that all 16 root ports are allowed shows in ParseScenario
  // not throwing.
  EXPECT_EQ(Full.Controllers.size(), 16u);
  // An image file of exactly 16 MiB, four of them: 64 MiB, all that a scenario's images may hold.
  auto Largest = Parse(FilesOf("full.img", 4));
  ASSERT_EQ(Largest.FileSystems[0].Files.size(), 4u);
  // The fourth file is the one that brings the total to exactly 64 MiB, so its full length shows
  // that reaching the limit neither refuses nor shortens it.
  EXPECT_EQ(Largest.FileSystems[0].Files[3].Bytes.size(), fwsim::limits::ImageBytes);
}

// A packed file given as it is: the report compares the download with its decoded stream.
TEST_F(ScenarioFile, ReadsThePlainImageOutOfAPackedFile) {
  // The first parse is used only to pack plain.img, which gives the test a genuine packed stream
  // without keeping one beside the sources.
  auto Packing = Parse(", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/plain.img\", \"pack\": true}]}]");
  // A reference into Packing, which therefore has to live until the comparison at the end.
  const auto& Packed = Packing.FileSystems[0].Files[0].Bytes;
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the next parse opens it.
  std::ofstream(Folder / "images" / "packed.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(Packed.data()), (std::streamsize)Packed.size());
  // No pack field this time: that the file is already packed has to be recognised from its
  // content.
  auto S = Parse(", \"fileSystems\": [{\"files\": [{\"path\": \"a.bin\", \"image\": \"images/packed.bin\"}]}]");
  const auto& F = S.FileSystems[0].Files[0];
  EXPECT_TRUE(F.Packed);
  // The bytes must come through unchanged; packing them a second time would show here.
  EXPECT_EQ(F.Bytes, Packed);
  // Plain was not given by this scenario, so the 700 bytes of 0x11 can only come from decoding
  // packed.bin.
  EXPECT_EQ(F.Plain, std::vector<uint8_t>(700, 0x11));
}

}  // namespace
