// Answer benchmark: the main thread's cost of one "answer" and one "listen" while many are stored.
//   A music folder of a few real songs, whose decisions.json already holds N answers and L listening
//   entries (those of its songs and of songs that left the folder), is opened through the real
//   bridge, store and library. The songs are then answered and their listens recorded, one command
//   every few milliseconds for a while, through Bridge::handle, while the store's writer rewrites
//   the real decisions.json about once a second. Each command's time from handle() to its reply is
//   measured on the clock and as the main thread's processor time, against 2 ms at the 99th
//   percentile of each. The run counts only when every command was taken, the file was rewritten
//   during it and holds the last answers and listens.
//   bench_answers [--answers N] [--listens L] [--seconds S]    (default 100000, 200000, 8)
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/common/report.h"
#include "bridge/bridge.h"
#include "library/song_ids.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "support/music_folder.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;
using nlohmann::json;

namespace {

constexpr int kSongs = 40;
constexpr double kTargetMs = 2;
constexpr double kCommandSpacing = 0.01;  // seconds of main loop between two answers
constexpr int kLeastWrites = 3;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Timings {
  std::vector<double> wall, processor;  // milliseconds

  void print(const char* command) const {
    std::printf("one %-6s: %.3f ms median, %.3f ms at the 99th percentile, %.3f ms at most (%zu commands); main "
                "thread processor time %.3f ms at the 99th percentile, %.3f ms at most\n",
                command, median(wall), percentile(wall, 0.99), largest(wall), wall.size(), percentile(processor, 0.99),
                largest(processor));
  }
  // The 99th percentile leaves out the rare command that the machine's other work held up (taken off
  // the processor, or made to wait for memory the kernel had to free first).
  bool met() const {
    return !wall.empty() && percentile(wall, 0.99) <= kTargetMs && percentile(processor, 0.99) <= kTargetMs;
  }
};

// Runs one command and notes its time; false unless the reply is the expected one.
bool timed(bridge::Bridge& bridge, const json& message, const json& expected, Timings& timings) {
  std::optional<std::string> reply;
  bool replied = false;
  const double wallStart = platform::uptime(), processorStart = threadSeconds();
  bridge.handle(message["cmd"].get<std::string>(), message, quorvel::bridge::Reply([&](std::optional<std::string> text, bool) {
    reply = std::move(text);
    replied = true;
  }));
  const double processor = threadSeconds() - processorStart, wall = platform::uptime() - wallStart;
  if (!replied || !reply || json::parse(*reply, nullptr, false) != expected) {
    failed("%s was answered %s", message.dump().c_str(), reply ? reply->c_str() : "(nothing)");
    return false;
  }
  timings.wall.push_back(wall * 1e3);
  timings.processor.push_back(processor * 1e3);
  return true;
}

// What the folder's decisions.json holds before the run: every song answered and heard, the rest
// made up of songs that left the folder.
void writeDecisions(const std::string& path, const std::vector<std::string>& songs, int answers, int listens) {
  json answerMap = json::object();
  json log = json::array();
  for (int i = 0; i < listens; ++i) {
    const std::string id = i < static_cast<int>(songs.size()) ? songs[i] : library::shortHash("gone " + std::to_string(i));
    if (i < answers) answerMap[id] = i % 3 == 0 ? "N" : "Y";
    log.push_back({{"id", id}, {"v", "Y"}, {"s", 30.5}, {"t", 1.7e9 + i}});
  }
  for (int i = listens; i < answers; ++i) answerMap[library::shortHash("gone " + std::to_string(i))] = "Y";
  testing::writeFile(path, json{{"version", 1}, {"answers", answerMap}, {"listen", log}, {"trashed", json::object()}}.dump());
}

int run(int answers, int listens, double seconds) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-answers";
  fs::remove_all(base);
  const std::string music = base + "/Music", support = base + "/support";
  std::vector<std::string> songs;
  for (const auto& rel : testing::makeSilentSongs(music, kSongs)) songs.push_back(library::shortHash(rel));
  const std::string decisions = platform::joinPath(platform::joinPath(support, library::folderKey(music)), "decisions.json");
  writeDecisions(decisions, songs, answers, listens);

  auto store = store::Store::create(support);
  auto library = library::Library::create(support);
  auto player = std::make_shared<playback::Player>();
  auto bridge = bridge::Bridge::createHeadless(store, library, player);
  bridge->openFolder(music, false);
  const bool opened = platform::runMainLoopUntil(
      [&] { return library->progress().phase == "done" && library->progress().found == kSongs; }, 120);
  if (!opened || static_cast<int>(store->answers().size()) != answers ||
      static_cast<int>(store->listen().size()) != listens) {
    failed("the folder did not open with its %d answers and %d listening entries", answers, listens);
    return finish();
  }
  std::printf("%d answers and %d listening entries stored, decisions.json %.1f MB\n", answers, listens,
              static_cast<double>(fs::file_size(decisions)) / 1e6);

  Timings answerTimes, listenTimes;
  std::map<std::string, std::string> given;
  std::string lastHeard;
  int writes = 0;
  ino_t written = inodeOf(decisions);
  const double end = platform::uptime() + seconds;
  for (int i = 0; platform::uptime() < end; ++i) {
    platform::runMainLoopUntil([] { return false; }, kCommandSpacing);
    const std::string& id = songs[static_cast<std::size_t>(i) % songs.size()];
    const std::string value = (i / kSongs) % 2 == 0 ? "N" : "Y";
    const double heard = 1 + i % 200;
    if (!timed(*bridge, {{"cmd", "answer"}, {"changes", {{id, value}}}}, {{"ok", true}, {"applied", 1}}, answerTimes) ||
        !timed(*bridge, {{"cmd", "listen"}, {"id", id}, {"v", value}, {"s", heard}}, {{"ok", true}}, listenTimes)) {
      return finish();
    }
    given[id] = value;
    lastHeard = id;
    if (ino_t now = inodeOf(decisions); now != written) {
      written = now;
      ++writes;
    }
  }
  store->flush();

  const json file = json::parse(testing::readFile(decisions), nullptr, false);
  bool whole = file.is_object() && file["answers"].size() == static_cast<std::size_t>(answers) &&
               file["listen"].size() == static_cast<std::size_t>(listens) && file["listen"].back()["id"] == lastHeard;
  for (const auto& [id, value] : given) whole = whole && file["answers"][id] == value;
  if (!whole || writes < kLeastWrites) {
    failed("decisions.json was rewritten %d times and %s the last answers", writes, whole ? "holds" : "does not hold");
    return finish();
  }
  std::printf("decisions.json rewritten %d times during %.0f s\n", writes, seconds);
  answerTimes.print("answer");
  listenTimes.print("listen");
  std::printf("main thread's cost of one answer and one listen (target <= %.0f ms at the 99th percentile, on the "
              "clock and in processor time): %s\n",
              kTargetMs, verdict(answerTimes.met() && listenTimes.met()));
  bridge.reset();
  player->stop();
  fs::remove_all(base);
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  platform::configureAllocator();  // as the program does
  int answers = 100'000, listens = 200'000;
  double seconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--answers") answers = std::atoi(argv[i + 1]);
    else if (option == "--listens") listens = std::atoi(argv[i + 1]);
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (answers < kSongs || listens < kSongs || seconds <= 0) {
    std::fprintf(stderr, "usage: bench_answers [--answers N] [--listens L] [--seconds S], N and L at least %d\n", kSongs);
    return 2;
  }
  return run(answers, listens, seconds);
}
