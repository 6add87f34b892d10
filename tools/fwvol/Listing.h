// The tree printed by "fwvol list", as text and as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Tree.h"

namespace fwvol {

std::string ListText(const ImageTree& Tree);
nlohmann::json ListJson(const ImageTree& Tree);

}  // namespace fwvol
