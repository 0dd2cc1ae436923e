/*
 * Walks the running application through a chain of checks and ends in a JSON report. The steps are
 * callbacks: wait for analysis, read the state, fetch waveforms, play and pause a song, ask the
 * page, export a playlist, finish. Each step starts the next from a reply or a timer, and most
 * failures are recorded while the chain goes on. The steps share report_ and errors_, and
 * finished_ makes the first arrival at finish, from the chain or the watchdog, the one that
 * writes. Callbacks hold the object weakly, so something else must keep it alive until then.
 */
#include "app/self_test.h"

#include <glib.h>
#include <sys/stat.h>

#include <cassert>
#include <cmath>

#include "bridge/bridge.h"
#include "library/library.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "playback/player.h"
#include "store/store.h"

namespace quorvel::app {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

// Text that does not parse, or parses to something other than an object, counts as {}.
json parseObject(const std::optional<std::string>& text) {
  if (!text) return json::object();
  // With exceptions turned off, bad text gives a discarded value, which is not an object and so
  // falls through to {}.
  json value = json::parse(*text, nullptr, false);
  return value.is_object() ? value : json::object();
}

// Strict on type: a missing key, the number 1 and the string "true" all count as false.
bool isTrue(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isNumber(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number();
}

// A missing key, a JSON null and a non-string value all give nullopt, so callers handle them as
// one case.
std::optional<std::string> text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Follows symbolic links, so a dangling link counts as missing; a directory counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Always returns at least one element: "" gives one empty line, and "a\nb\n" gives "a", "b" and a
// final empty line. playlistReport relies on this when it takes the first line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto feed = text.find('\n', start);
    lines.push_back(text.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
    if (feed == std::string::npos) return lines;
    start = feed + 1;
  }
}

}  // namespace

// Returns a JSON string whose "ui" member is itself a string, so askPage parses twice. A failed
// state request only sets bridgeOk to false, and the page's hook is still tried.
const std::string_view SelfTest::pageScript = R"JS(
let bridgeOk = false;
try {
  const reply = await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'});
  const state = JSON.parse(reply);
  bridgeOk = Array.isArray(state.songs);
} catch (error) {
  bridgeOk = false;
}
let ui = null;
if (typeof window.quorvelSelfTest === 'function') {
  const result = await window.quorvelSelfTest();
  ui = typeof result === 'string' ? result : JSON.stringify(result);
}
return JSON.stringify({bridgeOk: bridgeOk, ui: ui});
)JS";

std::shared_ptr<SelfTest> SelfTest::create(std::string output, std::shared_ptr<bridge::Bridge> bridge,
                                           std::shared_ptr<library::Library> library,
                                           std::shared_ptr<playback::Player> player, std::vector<std::string> errors,
                                           std::function<void()> quit) {
  return std::make_shared<SelfTest>(std::move(output), std::move(bridge), std::move(library), std::move(player),
                                    std::move(errors), std::move(quit), Private{});
}

// Only stores its arguments and the report's defaults, so these keys are present even when the
// test ends early. Nothing may be scheduled here: weak_from_this() is still empty during
// construction, and the callbacks would never run.
SelfTest::SelfTest(std::string output, std::shared_ptr<bridge::Bridge> bridge,
                   std::shared_ptr<library::Library> library, std::shared_ptr<playback::Player> player,
                   std::vector<std::string> errors, std::function<void()> quit, Private)
    : output_(std::move(output)),
      bridge_(std::move(bridge)),
      library_(std::move(library)),
      player_(std::move(player)),
      started_(unixTime()),
      quit_(std::move(quit)),
      errors_(std::move(errors)),
      report_{{"songs", 0}, {"analyzed", 0}, {"withWave", 0}, {"withLoud", 0}, {"withBpm", 0},
              {"playOk", false}, {"timeAdvanced", false}, {"ui", nullptr}} {}

double SelfTest::secondsSinceStart() const { return unixTime() - started_; }

DelayedTask SelfTest::after(double seconds, std::function<void(SelfTest&)> body) {
  // Capturing weakly means a pending timer neither prolongs the test's life nor touches it once it
  // is gone.
  return mainQueue::after(seconds, [weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

void SelfTest::send(const std::string& command, json args,
                    std::function<void(SelfTest&, const std::optional<std::string>&)> body) {
  // The self test reads the replies itself, not through the page: no event waits on them.
  bridge_->handle(command, args, bridge::Reply([weak = weak_from_this(), body = std::move(body)](std::optional<std::string> reply, bool) {
    if (auto self = weak.lock()) body(*self, reply);
  }));
}

void SelfTest::start() {
  assert(isMainThread());
  player_->setMuted(true);
  // Recorded but not fatal: waitForAnalysis moves on without a folder as soon as the page has
  // loaded.
  if (!bridge_->currentFolder()) errors_.push_back("No music folder is open. Pass --folder <path>.");
  // The backstop for a reply that never comes. The bounded waits add up to 120 + 2 + 15 = 137
  // seconds, which leaves about a minute for the replies between them.
  after(kWatchdogSeconds, [](SelfTest& self) {
    if (self.finished_) return;
    self.errors_.push_back("The self test didn't finish within 200 seconds.");
    self.finish();
  });
  waitForAnalysis();
}

// Polls every half second until the page has loaded and the analysis is done. After 120 seconds it
// records the phase it was stuck in and checks the state anyway, so a partial library still yields
// figures.
void SelfTest::waitForAnalysis() {
  if (finished_) return;
  const std::string phase = library_->progress().phase;
  if (bridge_->pageLoaded() && (phase == "done" || !bridge_->currentFolder())) {
    checkState();
  } else if (secondsSinceStart() >= kAnalysisWaitSeconds) {
    errors_.push_back("Analysis didn't finish within 120 seconds (phase " + phase + ").");
    checkState();
  } else {
    after(kPollSeconds, [](SelfTest& self) { self.waitForAnalysis(); });
  }
}

void SelfTest::checkState() {
  send("state", json::object(), [](SelfTest& self, const std::optional<std::string>& reply) {
    json state = reply ? json::parse(*reply, nullptr, false) : json();
    auto songs = state.is_object() ? state.find("songs") : state.end();
    bool readable = state.is_object() && songs != state.end() && songs->is_array();
    if (readable) {
      // A single entry that isn't an object makes the whole reply unreadable.
      for (const auto& song : *songs) readable = readable && song.is_object();
    }
    if (!readable) {
      // Without songs there is nothing to fetch or play, so the chain jumps straight to the page
      // check.
      self.errors_.push_back("The state reply wasn't readable.");
      self.askPage();
      return;
    }

    std::vector<std::string> ids;
    std::set<std::string> decoded;
    int analyzed = 0, withLoud = 0, withBpm = 0, withWave = 0;
    for (const auto& song : *songs) {
      auto id = text(song, "id");
      // A song without an id still counts in "songs", but can't be looked up for a waveform or
      // played.
      if (id) ids.push_back(*id);
      if (isTrue(song, "analyzed")) ++analyzed;
      if (isNumber(song, "loud")) ++withLoud;
      if (isNumber(song, "bpm")) ++withBpm;
      // The songs expected to have a waveform and preferred for playback: analyzed, with a
      // loudness value. A song marked analyzed but lacking loudness is left out, so checkWaves
      // doesn't report it as missing.
      if (id && isTrue(song, "analyzed") && isNumber(song, "loud")) decoded.insert(*id);
    }
    for (const auto& id : ids) {
      // Asks the library directly for every song, whereas checkWaves tests the bridge's "waves"
      // command on the first few.
      auto wave = self.library_->wave(id);
      if (wave && wave->size() == library::Library::kWaveBytes) ++withWave;
    }
    self.report_["songs"] = songs->size();
    self.report_["analyzed"] = analyzed;
    self.report_["withLoud"] = withLoud;
    self.report_["withBpm"] = withBpm;
    self.report_["withWave"] = withWave;

    // Capped by the list's length: 3 ids give 3, and 40 give 5.
    std::vector<std::string> first(ids.begin(), ids.begin() + std::min(ids.size(), kWavesChecked));
    std::optional<std::string> toPlay;
    for (const auto& id : ids) {
      if (decoded.count(id)) {
        toPlay = id;
        break;
      }
    }
    // With no decoded song the first one is tried anyway, so playback is still exercised.
    if (!toPlay && !ids.empty()) toPlay = ids.front();
    self.checkWaves(first, decoded, toPlay);
  });
}

void SelfTest::checkWaves(const std::vector<std::string>& first, const std::set<std::string>& decoded,
                          const std::optional<std::string>& then) {
  send("waves", json{{"ids", first}}, [first, decoded, then](SelfTest& self, const std::optional<std::string>& reply) {
    json waves = parseObject(reply);
    std::set<std::string> fetched;
    for (const auto& id : first) {
      auto base64 = text(waves, id.c_str());
      auto bytes = base64 ? base64Decode(*base64) : std::nullopt;
      // A waveform counts only if it decodes to exactly the expected size; bad base64 or a short
      // one is treated as not fetched.
      if (bytes && bytes->size() == library::Library::kWaveBytes) fetched.insert(id);
    }
    self.report_["wavesFetched"] = fetched.size();
    std::size_t missing = 0;
    // Adds 1 for each decoded song without a waveform. If 4 of the first 5 are decoded and 3 of
    // those were fetched, missing is 1; the undecoded fifth adds nothing.
    for (const auto& id : first) missing += decoded.count(id) && !fetched.count(id);
    if (missing > 0) {
      self.errors_.push_back(std::to_string(missing) + " of the first " + std::to_string(first.size()) +
                             " analyzed songs had no waveform.");
    }
    self.checkPlayback(then);
  });
}

void SelfTest::checkPlayback(const std::optional<std::string>& song) {
  if (!song) {
    errors_.push_back("There were no songs to play.");
    askPage();
    return;
  }
  send("play", json{{"id", *song}, {"at", 0.3}}, [song = *song](SelfTest& self, const std::optional<std::string>& reply) {
    json answer = parseObject(reply);
    // An ok reply that also carries "superseded" is not taken as a successful start.
    const bool playOk = isTrue(answer, "ok") && !answer.contains("superseded");
    self.report_["playOk"] = playOk;
    if (!playOk) self.errors_.push_back("Play failed: " + text(answer, "error").value_or("No reply."));
    // The baseline is read when the play reply arrives, so the later comparison covers only the
    // wait that follows.
    auto before = self.bridge_->lastTime();
    self.after(kPlaybackWaitSeconds, [song, playOk, before](SelfTest& self) {
      // The watchdog may have finished the test during the wait; without this check the chain
      // would go on sending commands.
      if (self.finished_) return;
      auto now = self.bridge_->lastTime();
      if (now) self.report_["lastTime"] = {{"id", now->id}, {"t", now->t}, {"d", now->d}, {"playing", now->playing}};
      // Both reports must name this song, so a leftover time from another one can't pass. Going
      // from 3.0 to 5.0 passes, while 3.0 to 3.4 stays under the 0.5 threshold. A missing report
      // at either end fails.
      const bool advanced = playOk && now && now->id == song && before && before->id == song && now->t - before->t > 0.5;
      self.report_["timeAdvanced"] = advanced;
      if (playOk && !advanced) self.errors_.push_back("Playback time didn't move in 2 seconds.");
      // The pause reply isn't examined; its arrival just starts the next step.
      self.send("pause", json::object(), [](SelfTest& self, const std::optional<std::string>&) { self.askPage(); });
    });
  });
}

void SelfTest::askPage() {
  if (finished_) return;
  // Shared by the timer and the evaluation callback: whichever runs first sets it and the other
  // does nothing, so the chain can't continue twice.
  auto answered = std::make_shared<bool>(false);
  after(kPageAnswerSeconds, [answered](SelfTest& self) {
    if (*answered) return;
    *answered = true;
    self.errors_.push_back("The page didn't answer within 15 seconds.");
    // A silent page ends the test here, without the playlist check.
    self.finish();
  });
  bridge_->evaluate(std::string(pageScript), [weak = weak_from_this(), answered](bridge::EvalResult result) {
    auto self = weak.lock();
    if (!self || *answered) return;
    *answered = true;
    // On an error "ui" keeps its null default and "bridgeOk" never enters the report; the playlist
    // check still follows.
    if (auto* error = std::get_if<bridge::EvalError>(&result)) {
      self->errors_.push_back("The page check failed: " + error->message);
    } else {
      const json& value = std::get<json>(result);
      json answer = value.is_string() ? parseObject(value.get<std::string>()) : json::object();
      self->report_["bridgeOk"] = isTrue(answer, "bridgeOk");
      if (auto ui = text(answer, "ui")) {
        json parsed = json::parse(*ui, nullptr, false);
        // Text that isn't JSON is kept as a plain string, so the hook's answer isn't lost.
        self->report_["ui"] = parsed.is_discarded() ? json(*ui) : parsed;
      } else {
        self->errors_.push_back("window.quorvelSelfTest isn't defined.");
      }
    }
    self->checkPlaylist();
  });
}

json SelfTest::playlistReport(const std::string& contents, const json& reply) {
  auto lines = splitLines(contents);
  int entries = 0, existing = 0;
  for (const auto& line : lines) {
    if (line.starts_with("#EXTINF:")) ++entries;
    // Each path line as written: a relative one is taken against the working folder.
    if (!line.empty() && line[0] != '#' && fileExists(line)) ++existing;
  }
  auto count = reply.is_object() ? reply.find("count") : reply.end();
  // A count of -1 marks a reply without an integer count, which keeps it apart from a real 0.
  return json{
      {"count", reply.is_object() && count != reply.end() && count->is_number_integer() ? count->get<std::int64_t>() : -1},
      {"header", lines.front()},
      {"entries", entries},
      {std::string(kExistingKey), existing},
      {"firstLines", std::vector<std::string>(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 5))},
  };
}

void SelfTest::checkPlaylist() {
  auto saveTo = store::Store::saveOverride();
  // Without a save override there is no file to export to, so the test ends without a "playlist"
  // member.
  if (finished_ || !saveTo) {
    finish();
    return;
  }
  send("exportPlaylist", json::object(), [saveTo = *saveTo](SelfTest& self, const std::optional<std::string>& reply) {
    json answer = reply ? json::parse(*reply, nullptr, false) : json();
    std::string contents;
    // An unreadable file or invalid UTF-8 is reported as empty text: header "", no entries and a
    // single empty first line.
    if (!readWholeFile(saveTo, contents) || !isValidUtf8(contents)) contents.clear();
    self.report_["playlist"] = playlistReport(contents, answer);
    // A reply without a path compares as different too, so it is recorded as an error.
    if (text(answer.is_object() ? answer : json::object(), "path") != saveTo) {
      self.errors_.push_back("The playlist export didn't reply with the saved path.");
    }
    self.finish();
  });
}

void SelfTest::finish() {
  if (finished_) return;
  finished_ = true;
  report_["errors"] = errors_;
  // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  report_["elapsed"] = std::round(secondsSinceStart() * 10) / 10;
  // The progress is tried on its own, so text in it that can't be encoded costs only this member,
  // which becomes null.
  try {
    json progress = library_->progress().encode();
    progress.dump();  // throws on text that is not UTF-8
    report_["progress"] = progress;
  } catch (const json::exception&) {
    report_["progress"] = nullptr;
  }

  std::string error;
  // Invalid UTF-8 elsewhere, for example in an error message, is replaced instead of throwing, so
  // the report can still be written.
  const std::string text = report_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (g_mkdir_with_parents(parentPath(output_).c_str(), 0755) != 0) {
    error = parentPath(output_) + ": " + g_strerror(errno);
  } else if (!writeFileAtomically(output_, text, Durability::Durable, &error) && error.empty()) {
    error = "The report couldn't be written.";
  }
  if (!error.empty()) logLine("Could not write the self test report: " + error);
  // Runs even when writing failed, so an unattended run still ends; the failure is left in the
  // log.
  if (quit_) quit_();
}

}  // namespace quorvel::app
