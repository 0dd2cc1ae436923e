// A web view that serves the page from a folder under the quorvel: scheme and answers its commands
// itself, so the page can be timed and photographed without a music library on disk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::bench {

// Gives a command's reply later: JSON text, or none for null.
using Reply = std::function<void(std::optional<std::string>)>;
using CommandHandler = std::function<void(const std::string& cmd, const nlohmann::json& args, Reply reply)>;

class WebHarness {
 public:
  // accelerated false draws the page without accelerated compositing.
  WebHarness(std::string webRoot, CommandHandler handler, bool accelerated);
  ~WebHarness();
  WebHarness(const WebHarness&) = delete;
  WebHarness& operator=(const WebHarness&) = delete;

  // A script run at document start in the page, before the page's own scripts.
  void addStartScript(const std::string& source);
  // Loads quorvel://app/index.html and waits for the load to finish.
  bool load(double timeout = 30);
  void resize(int width, int height);

  // Runs the text as the body of an async function in the page and waits for its value.
  nlohmann::json run(const std::string& body, double timeout = 60);
  // window.quorvelEvent(name, payload) with payload as JSON text; does not wait.
  void push(const std::string& name, const std::string& payloadJSON);
  // Writes the visible page as a PNG file.
  bool snapshot(const std::string& pngPath);
  // Lets the main loop run for a while.
  void idle(double seconds);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);

  std::string webRoot_;
  CommandHandler handler_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

}  // namespace quorvel::bench
