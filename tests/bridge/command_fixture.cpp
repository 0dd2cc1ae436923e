#include "command_fixture.h"

#include "library/song_ids.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "support/audio_fixtures.h"

namespace quorvel::bridge {

namespace testing {

using nlohmann::json;

void RecordingStoreDesktop::runSavePanel(const store::SavePanelOptions& options,
                                         const std::shared_ptr<store::DesktopWindow>&,
                                         std::function<void(std::optional<std::string>)> completion) {
  calls.push_back("save panel " + options.proposedName);
  if (holdSavePanel) heldSavePanel = std::move(completion);
  else completion(savePanelAnswer);
}

void RecordingStoreDesktop::showWarning(const std::string& title, const std::string& message,
                                        const std::shared_ptr<store::DesktopWindow>&) {
  calls.push_back("alert " + title + ": " + message);
}

void RecordingStoreDesktop::revealFile(const std::string& path, std::function<void(std::optional<std::string>)> done) {
  calls.push_back("reveal " + path);
  done(std::nullopt);
}

void RecordingStoreDesktop::openFolder(const std::string& path, std::function<void(std::optional<std::string>)> done) {
  calls.push_back("open folder " + path);
  done(std::nullopt);
}

CommandFixture::CommandFixture() : music(dir / "Music"), desktop(std::make_shared<RecordingStoreDesktop>()) {
  quorvel::testing::makeDirs(music);
  store::installDesktop(desktop);
  makeHeadlessBridge();
}

CommandFixture::~CommandFixture() {
  player->stop();
  store->flush();
  // Replies and events still queued run while everything they reach is here.
  settlePushes();
  store::installDesktop(nullptr);
}

std::optional<std::string> CommandFixture::call(const json& message) {
  std::optional<std::optional<std::string>> reply;
  bridge->handle(message.at("cmd").get<std::string>(), message,
                 Reply([this, &reply](std::optional<std::string> text, bool holdsLaterEvents) {
                   reply = std::move(text);
                   lastReplyHeldLaterEvents = holdsLaterEvents;
                 }));
  EXPECT_TRUE(waitFor([&] { return reply.has_value(); }, 10)) << "no reply to " << message.dump();
  return reply.value_or(std::nullopt);
}

json CommandFixture::callJSON(const json& message) {
  auto text = call(message);
  if (!text) return nullptr;
  auto parsed = json::parse(*text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << *text;
  return parsed;
}

std::string CommandFixture::addSong(const std::string& rel, double seconds) {
  quorvel::testing::writeWav(platform::joinPath(music, rel), quorvel::testing::sineWave(440, 0.5, seconds, 44100), 1,
                             44100);
  return songId(rel);
}

void CommandFixture::openAndWait(const std::string& folder) {
  bridge->openFolder(folder, false);
  waitUntilDone();
}

void CommandFixture::waitUntilDone() {
  EXPECT_TRUE(waitFor([&] { return scanDone(); }, 60)) << "the scan did not end";
  settlePushes();
}

std::string songId(const std::string& rel) { return library::shortHash(rel); }

}  // namespace testing
}  // namespace quorvel::bridge
