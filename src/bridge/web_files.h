// Serves the page's folder through the quorvel: scheme. Addresses are quorvel://app/<path>; every
// answer is confined to the folder and carries fixed headers, among them a content security policy
// that admits no network source, no frame and no worker. Without a folder the page address gets a
// small built-in page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::bridge {

class WebFiles {
 public:
  struct Response {
    int status = 404;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent

    const std::string* header(std::string_view name) const;
  };

  // The folder is kept with symbolic links resolved; none serves only the built-in page.
  explicit WebFiles(std::optional<std::string> root);

  const std::optional<std::string>& root() const { return root_; }

  // The file inside the folder that the address names, or none.
  std::optional<std::string> file(std::string_view url) const;
  // Whether a navigation to the address may proceed: it names an HTML file (or the built-in page).
  bool canServe(std::string_view url) const;
  // The whole answer to a request for the address.
  Response answer(std::string_view url) const;

  static std::string mimeType(std::string_view extension);
  static const std::string& contentSecurityPolicy();
  static const std::string_view builtInPage;
  static const std::string_view builtInPolicy;

 private:
  std::optional<std::string> root_;
};

}  // namespace quorvel::bridge
