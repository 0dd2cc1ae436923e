// Placeholder until the page commands land: every command is unknown.
#include "bridge/bridge.h"
#include "bridge/json_text.h"

namespace quorvel::bridge {

void Bridge::handle(const std::string&, const nlohmann::json&, Reply reply) {
  reply(JSONText::failure("Unknown command."));
}

}  // namespace quorvel::bridge
