// Diagnostics: single lines starting with "Quorvel: ", to standard error and the system log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Writes "Quorvel: " + message as one line.
void logLine(std::string_view message);

// Lets a test see every line written (the full text, prefix included). Pass nullptr to stop.
void setLogObserverForTesting(std::function<void(const std::string&)> observer);

}  // namespace quorvel::platform
