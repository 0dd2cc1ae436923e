// Loading a music folder's decisions.json, and the rules that decide whether it is damaged.
#include "store/decisions_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <optional>

#include "library/song_ids.h"
#include "platform/paths.h"
#include "store/store.h"

namespace quorvel::store {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

// A missing, NaN, infinite or negative time is not valid; 0 is.
bool hasValidListenTime(const std::optional<double>& seconds) {
  return seconds && std::isfinite(*seconds) && *seconds >= 0;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A bad answer is skipped and marks the file damaged, while its neighbours are kept:
// {"a":"Y","b":"y"} gives a=Y and damaged.
void readAnswers(const json& value, LoadedDecisions& out) {
  if (!value.is_object()) {
    out.damaged = true;
    return;
  }
  for (const auto& [id, answer] : value.items()) {
    if (answer.is_string() && (answer == "Y" || answer == "N")) out.answers[id] = answer.get<std::string>();
    else out.damaged = true;
  }
}

// Repeats are settled through slots: chosen maps each id to its one filled slot. A(10), B, A(20)
// empties slot 0 and ends as B, A(20); A(10), B, A(no time) skips the last entry and stays A(10),
// B.
void readListen(const json& value, LoadedDecisions& out) {
  if (!value.is_array()) {
    out.damaged = true;
    return;
  }
  // A later entry of the same song takes its own place in the log, unless it would replace a valid
  // listened time with none.
  std::vector<std::optional<ListenEntry>> slots;
  std::map<std::string, std::size_t> chosen;
  for (const auto& element : value) {
    if (!element.is_object()) {
      out.damaged = true;
      continue;
    }
    auto id = element.find("id");
    auto t = element.find("t");
    if (id == element.end() || !id->is_string() || t == element.end() || !t->is_number()) {
      out.damaged = true;
      continue;
    }
    ListenEntry entry{.id = id->get<std::string>(), .t = t->get<double>()};
    // The fields v and s are optional: one of the wrong type is left out without marking the file
    // damaged.
    if (auto v = element.find("v"); v != element.end() && v->is_string()) entry.v = v->get<std::string>();
    if (auto s = element.find("s"); s != element.end() && s->is_number()) entry.s = s->get<double>();

    if (auto it = chosen.find(entry.id); it != chosen.end()) {
      const ListenEntry& current = *slots[it->second];
      if (hasValidListenTime(current.s) && !hasValidListenTime(entry.s)) continue;
      slots[it->second].reset();
      it->second = slots.size();
    } else {
      // The index stored here or just above is the slot the push_back below fills, so nothing may
      // be pushed in between.
      chosen.emplace(entry.id, slots.size());
    }
    slots.push_back(std::move(entry));
  }
  for (auto& slot : slots) {
    if (slot) out.listen.push_back(std::move(*slot));
  }
}

void readTrashed(const json& value, LoadedDecisions& out) {
  if (!value.is_object()) {
    out.damaged = true;
    return;
  }
  auto map = TrashedMap::decode(value);
  // Fewer records than members means that some did not come through decode; those that did are
  // still used.
  if (map.records.size() < value.size()) out.damaged = true;
  out.trashed = std::move(map.records);
}

}  // namespace

// Sections are read independently, and a missing one is not damage. {} is fine, an object with
// none of the known keys is damaged, and one with another version is damaged but still read.
LoadedDecisions readDecisions(const json& object) {
  LoadedDecisions out;
  static const std::array<const char*, 4> kKeys = {"version", "answers", "listen", "trashed"};
  bool knownKey = false;
  for (const char* key : kKeys) knownKey = knownKey || object.contains(key);
  if (!object.empty() && !knownKey) out.damaged = true;

  if (auto it = object.find("version"); it != object.end()) {
    auto version = it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    // An empty optional also differs from 1.0, so a version that isn't a number, such as "1",
    // counts as damage.
    if (version != 1.0) out.damaged = true;
  }
  if (auto it = object.find("answers"); it != object.end()) readAnswers(*it, out);
  if (auto it = object.find("listen"); it != object.end()) readListen(*it, out);
  if (auto it = object.find("trashed"); it != object.end()) readTrashed(*it, out);
  return out;
}

// An item counts as changed only where mine differs from base. With base a=Y, mine a=N and now
// a=Y, b=Y, the result is a=N, b=Y. Both trashed pointers must be set.
DecisionsFile mergeDecisions(const LoadedDecisions& now, const DecisionsFile& base, const DecisionsFile& mine) {
  DecisionsFile merged{.answers = Answers::fromSorted(now.answers), .listen = ListenLog(now.listen)};
  for (const auto& [id, answer] : mine.answers) {
    const std::string* before = base.answers.get(id);
    if (!before || *before != answer) merged.answers.set(id, answer);
  }
  for (const auto& [id, answer] : base.answers) {
    if (!mine.answers.count(id)) merged.answers.erase(id);
  }
  for (const auto& entry : mine.listen) {
    const ListenEntry* before = base.listen.get(entry.id);
    if (!before || !(*before == entry)) merged.listen.record(entry);
  }
  auto trashed = std::make_shared<TrashedRecords>(now.trashed);
  for (const auto& [id, record] : *mine.trashed) {
    auto before = base.trashed->find(id);
    if (before == base.trashed->end() || !(before->second == record)) (*trashed)[id] = record;
  }
  for (const auto& [id, record] : *base.trashed) {
    if (!mine.trashed->count(id)) trashed->erase(id);
  }
  merged.trashed = std::move(trashed);
  return merged;
}

// Runs in a fixed order: flush the waiting changes, move the save errors over while the members
// still name the folder being left, then switch and fill the state from the unwritten snapshot or
// else from the file.
void Store::loadDecisions(const std::string& folder) {
  assert(isMainThread());
  const std::string directory = joinPath(supportDir_, library::folderKey(folder));
  const std::string url = joinPath(directory, kDecisionsFileName);
  // What still waits after the flush could not be written, and is newer than the file.
  std::optional<PendingDecisions> unwritten;
  bool leftUnwritten = false;
  // The callback runs on the writer queue while this thread waits, so it can fill the locals by
  // reference.
  flushAndPeek([&, left = decisionsURL_](const std::vector<PendingDecisions>& waiting) {
    for (const auto& pending : waiting) {
      if (pending.url == url) unwritten = pending;
      if (pending.url == left) leftUnwritten = true;
    }
  });
  // Why the folder's changes could not be written, known before there are any.
  std::optional<SaveFailure> unwritable;
  if (ownsSupportFolder_) {
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    // An existing read-only folder gives no error on creation, hence the separate access check.
    if (made) unwritable = SaveFailure::fromError(made.value());
    else if (access(directory.c_str(), W_OK) != 0) unwritable = SaveFailure::fromError(errno);
  }
  // Grouped in one change so that onSaveError is called at most once, with the final message.
  // Reopening the same folder adds its entry and takes it out again below.
  changeSaveErrors([&] {
    // The folder left keeps telling that its changes wait; the folder opened tells it again.
    if (leftUnwritten && decisionsSaveError_) {
      unsavedFolders_[*decisionsURL_] = UnsavedFolder{decisionsFolder_, *decisionsSaveError_};
    }
    std::optional<SaveFailure> unsaved;
    if (auto it = unsavedFolders_.find(url); it != unsavedFolders_.end()) {
      if (unwritten) unsaved = it->second.failure;
      unsavedFolders_.erase(it);
    }
    if (!ownsSupportFolder_) return;
    decisionsSaveError_ = unwritable ? unwritable : unsaved;
  });
  decisionsURL_ = url;
  decisionsFolder_ = folder;
  cutStamps_.clear();
  // The file is not read here, and a set-aside mark for it stays in force for the next write.
  if (unwritten) {
    answers_ = std::move(unwritten->file.answers);
    listen_ = std::move(unwritten->file.listen);
    replaceTrashed(std::move(unwritten->file.trashed));
    decisionsBase_ = std::move(unwritten->base);
    setAsideDamaged_ = false;
    return;
  }
  {
    // The file is judged afresh below, so an earlier load's mark is dropped. The writer queue
    // reads this set too, hence the lock.
    std::lock_guard guard(writerState_->pendingLock);
    writerState_->setAsideFirst.erase(url);
  }
  answers_ = {};
  listen_ = {};
  replaceTrashed(std::make_shared<const TrashedRecords>());
  // Without the support folder, what is read here is what later changes are made over.
  auto readBase = [&] {
    if (ownsSupportFolder_) decisionsBase_.reset();
    else decisionsBase_ = DecisionsFile{.answers = answers_, .listen = listen_, .trashed = trashed_};
  };

  // Asked before readObject, which may move the file away: a file that existed but gave no object
  // was unreadable, and one still there afterwards could not be moved.
  const bool existed = fileExists(url);
  auto object = readObject(url, ownsSupportFolder_);
  if (!object) {
    readBase();
    setAsideDamaged_ = existed && ownsSupportFolder_;
    if (existed && ownsSupportFolder_ && fileExists(url)) blockUntilSetAside(url);
    return;
  }

  LoadedDecisions loaded = readDecisions(*object);
  answers_ = Answers::fromSorted(loaded.answers);
  listen_ = ListenLog(loaded.listen);
  replaceTrashed(std::make_shared<const TrashedRecords>(std::move(loaded.trashed)));
  readBase();
  // The valid parts are already in memory, so the file can go.
  if (loaded.damaged && ownsSupportFolder_ && !moveAside(url)) blockUntilSetAside(url);
}

// The mark makes writeDecisions move the file away before it saves, and fail while it can't. The
// lock is released before the error is set, because that can call onSaveError.
void Store::blockUntilSetAside(const std::string& url) {
  {
    std::lock_guard guard(writerState_->pendingLock);
    writerState_->setAsideFirst.insert(url);
  }
  setSaveError(SaveFailure{SaveCause::damagedInTheWay}, true);
}

}  // namespace quorvel::store
