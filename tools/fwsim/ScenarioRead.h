// What the scenario reader shares between its files: JSON values read as the fields they stand
// for, each refusal naming the field by its path, and the image files a scenario names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Scenario.h"

namespace fwsim::read {

using nlohmann::json;

struct Node {
  const json& J;
  std::string Path;
};

[[noreturn]] void Fail(const Node& N, const std::string& What);
std::string TypeName(const json& J);

// An object whose fields are all among Allowed.
void Fields(const Node& N, std::initializer_list<const char*> Allowed);
std::optional<Node> Member(const Node& N, const char* Key);
Node Required(const Node& N, const char* Key, const char* What);
Node Element(const Node& N, size_t I);

// Refuses an array or object of more than Max entries; What says what the limit counts.
void AtMost(const Node& N, size_t Max, const std::string& What);
// An array of at most Max entries.
const json& Array(const Node& N, size_t Max, const std::string& What);

// Refuses a value that another spelling already gave ("0x10" and "16" are one offset).
template <typename Key>
void Once(std::set<Key>& Seen, const Key& K, const Node& N, const std::string& What) {
  if (!Seen.insert(K).second) Fail(N, What + " given a second time");
}

bool Bool(const Node& N);
std::string String(const Node& N);
// Integers are JSON numbers or strings in decimal or with 0x, as register values are written.
uint64_t Number(const Node& N, uint64_t Max, const std::string& What);
uint8_t Byte(const Node& N);
uint16_t Word(const Node& N);
uint32_t Dword(const Node& N);
// Bytes: a string of hexadecimal pairs ("37 12 00"), or an array of bytes.
std::vector<uint8_t> Bytes(const Node& N, size_t Min, size_t Max);
EFI_STATUS Status(const Node& N);
EFI_GUID Guid(const Node& N);

// JSON text as a document, refusing duplicate keys and deep nesting first.
json ParseDocument(const std::string& Text);

// Where the scenario's files are, what it may reach, and how much it has read so far.
struct Inputs {
  std::filesystem::path Folder;
  ScenarioOptions Options;
  size_t ImageBytes = 0;
};

void ReadFileSystem(const Node& N, Scenario& S, Inputs& In);
void ReadFirmwareVolume(const Node& N, Scenario& S, Inputs& In);

}  // namespace fwsim::read
