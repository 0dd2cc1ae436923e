// Reading a decisions file: lenient (everything valid is kept) but validated (anything invalid marks
// the whole file as damaged, so it gets set aside).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/records.h"

namespace quorvel::store {

// A music folder's decisions file, in its sub-folder of the support folder.
inline constexpr const char* kDecisionsFileName = "decisions.json";

struct LoadedDecisions {
  std::map<std::string, std::string> answers;
  std::vector<ListenEntry> listen;  // one entry per song id
  std::map<std::string, TrashedSong> trashed;
  bool damaged = false;
};

// Reads the parsed top-level object of decisions.json. Never copies or prints the object's values,
// so any nesting depth is safe.
LoadedDecisions readDecisions(const nlohmann::json& object);

// What a copy changed since it read base, made on top of what the file holds now, which another copy
// may have saved meanwhile: an answer, listening entry or trashed record this copy changed takes
// this copy's value (a removed one is removed); everything else stays as the file has it.
DecisionsFile mergeDecisions(const LoadedDecisions& now, const DecisionsFile& base, const DecisionsFile& mine);

}  // namespace quorvel::store
