// Drives a store in a process of its own, for the tests that need two processes or a killed one.
//   store_helper load   SUPPORT MUSIC         loads the folder's decisions, prints owner and error
//   store_helper other  SUPPORT MUSIC         tries every kind of write, prints what each returned
//   store_helper burst  SUPPORT MUSIC         answers without end, flushing every 25 answers and
//                                             printing "flushed N" once answers 0...N-1 are on disk
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dispatch.h"
#include "store/store.h"

using quorvel::store::Store;

namespace {

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string errorText(const Store& store) { return store.saveError().value_or("none"); }

void drainMainQueue() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1], support = argv[2], music = argv[3];
  auto store = Store::create(support);
  print(std::string("owns ") + (store->ownsSupportFolder() ? "1" : "0"));

  if (mode == "load") {
    store->loadDecisions(music);
    drainMainQueue();
    print("error " + errorText(*store));
    return 0;
  }

  if (mode == "other") {
    print("error " + errorText(*store));
    store->loadDecisions(music);
    print("answers " + std::to_string(store->applyAnswers({{"x", "N"}}, nullptr)));
    print("listen " + std::to_string(store->addListen("x", "N", 5.0)));
    print("archived " + std::to_string(store->archiveTrashed({quorvel::library::Song{.id = "x"}}).size()));
    print("setting " + std::to_string(store->setSetting("startAt", nlohmann::json(0.5))));
    store->rememberFolder(music);
    store->migrateKey(music);
    store->flush();
    drainMainQueue();
    print("error " + errorText(*store));
    return 0;
  }

  if (mode == "burst") {
    store->loadDecisions(music);
    for (long i = 0;; ++i) {
      store->applyAnswers({{"song" + std::to_string(i), i % 2 ? "Y" : "N"}}, nullptr);
      if (i % 100 == 0) store->addListen("song" + std::to_string(i), "Y", static_cast<double>(i));
      if ((i + 1) % 25 == 0) {
        store->flush();
        print("flushed " + std::to_string(i + 1));
      }
      drainMainQueue();
    }
  }
  return 2;
}
