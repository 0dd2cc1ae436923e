// Writing: the pending decisions snapshots (one per file) on the writer queue, with retries that back
// off, settings writes, the combined save error; and the two reading tools, reading a JSON object
// file and setting a damaged file aside.
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/file_moves.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/decisions_file.h"
#include "store/store.h"

namespace quorvel::store {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

constexpr const char* kSaveErrorPrefix = "Quorvel Couldn't Save Your Changes: ";
constexpr int kMaxAsideCopiesPerSecond = 100;

bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A failed write's message, for a folder that is no longer open: its changes wait to be written.
std::string unsavedChangesMessage(const std::string& folder, const SaveFailure& failure, const std::string& supportDir) {
  return kSaveErrorPrefix + ("Your last changes in “" + shownAsUtf8(folder) + "” aren't saved yet (" +
                             failure.reason(supportDir) + ")");
}

// Compact, keys sorted. Text that is not valid UTF-8 (a file name in another encoding) is written
// with replacement characters rather than making the whole file unwritable.
std::string serialize(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<Store::ShownSaveError> Store::shownSaveError() const {
  if (decisionsSaveError_) return ShownSaveError{decisionsSaveError_->message(supportDir_), decisionsSaveError_->hint()};
  if (!unsavedFolders_.empty()) {
    const UnsavedFolder& unsaved = unsavedFolders_.begin()->second;
    return ShownSaveError{unsavedChangesMessage(unsaved.folder, unsaved.failure, supportDir_), unsaved.failure.hint()};
  }
  if (settingsSaveError_) return ShownSaveError{settingsSaveError_->message(supportDir_), settingsSaveError_->hint()};
  return std::nullopt;
}

std::optional<std::string> Store::saveError() const {
  auto shown = shownSaveError();
  return shown ? std::optional(std::move(shown->message)) : std::nullopt;
}

std::optional<std::string> Store::saveHint() const {
  auto shown = shownSaveError();
  return shown ? std::optional(std::move(shown->hint)) : std::nullopt;
}

// Every change is queued, also while it cannot be written: it waits in memory, where the quit
// finds it, until the cause is gone.
bool Store::saveDecisions() {
  assert(isMainThread());
  if (!decisionsURL_) return false;
  if (!ownsSupportFolder_) scheduleLockRetry();

  PendingDecisions snapshot{*decisionsURL_, decisionsFolder_,
                            DecisionsFile{.answers = answers_, .listen = listen_, .trashed = trashed_},
                            decisionsBase_};
  bool scheduleJob;
  double last, now;
  {
    std::lock_guard guard(writerState_->pendingLock);
    auto& pending = writerState_->pendingDecisions;
    auto same = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.url == snapshot.url; });
    if (same != pending.end()) *same = std::move(snapshot);
    else pending.push_back(std::move(snapshot));
    scheduleJob = !writerState_->decisionsJobScheduled;
    writerState_->decisionsJobScheduled = true;
    last = writerState_->lastDecisionsWrite;
    now = uptime();
  }
  if (scheduleJob) {
    double delay = std::max(0.0, last + saveSpacing - now);
    writer_->after(delay, [state = writerState_, queue = writer_.get(), weak = weak_from_this()] {
      {
        std::lock_guard guard(state->pendingLock);
        state->decisionsJobScheduled = false;
      }
      writePendingDecisions(state, *queue, weak);
    });
  }
  return !decisionsSaveError_.has_value();
}

void Store::writePendingDecisions(const std::shared_ptr<WriterState>& state, SerialQueue& queue,
                                  const std::weak_ptr<Store>& store) {
  std::vector<PendingDecisions> taken;
  {
    std::lock_guard guard(state->pendingLock);
    taken.swap(state->pendingDecisions);
  }
  if (taken.empty()) return;

  std::vector<DecisionsOutcome> outcomes;
  std::vector<PendingDecisions> failed;
  bool retry = false;
  for (auto& pending : taken) {
    std::optional<SaveFailure> failure;
    try {
      failure = writeDecisions(state, pending);
    } catch (const std::exception& error) {
      // A snapshot that cannot be encoded never will be: it is dropped.
      logLine("Could not encode " + pending.url + ": " + error.what());
      outcomes.push_back(DecisionsOutcome{pending.url, pending.folder, SaveFailure{SaveCause::other, error.what()}});
      continue;
    }
    outcomes.push_back(DecisionsOutcome{pending.url, pending.folder, failure});
    if (failure) {
      // Waiting for another copy to let go of the support folder is the main thread's to retry.
      retry = retry || failure->cause != SaveCause::otherCopy;
      pending.failure = std::move(*failure);
      failed.push_back(std::move(pending));
    }
  }

  {
    std::lock_guard guard(state->pendingLock);
    state->lastDecisionsWrite = uptime();
    if (failed.empty()) {
      state->retryDelay = firstRetryDelay;
    } else {
      if (retry) scheduleRetryLocked(state, queue, store);
      // Back before what was queued meanwhile, unless a newer snapshot of the same file came.
      auto& pending = state->pendingDecisions;
      std::erase_if(failed, [&](const PendingDecisions& old) {
        return std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.url == old.url; });
      });
      pending.insert(pending.begin(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
    }
  }
  // Only the main thread may hold (and so release) the store.
  mainQueue::async([store, outcomes = std::move(outcomes)] {
    auto self = store.lock();
    if (!self) return;
    for (const auto& outcome : outcomes) self->noteDecisionsWritten(outcome);
  });
}

std::optional<SaveFailure> Store::writeDecisions(const std::shared_ptr<WriterState>& state,
                                                 const PendingDecisions& pending) {
  bool setAsideFirst;
  {
    std::lock_guard guard(state->pendingLock);
    if (!state->ownsLock) return SaveFailure{SaveCause::otherCopy};
    setAsideFirst = state->setAsideFirst.count(pending.url) > 0;
  }
  DecisionsFile file = pending.file;
  if (pending.base) {
    // What another copy saved meanwhile stays; a damaged file is set aside first, as a load does.
    LoadedDecisions now;
    if (pathExists(pending.url)) {
      auto object = readObject(pending.url, false);
      if (object) now = readDecisions(*object);
      setAsideFirst = setAsideFirst || !object || now.damaged;
    }
    file = mergeDecisions(now, *pending.base, pending.file);
  }
  const std::string text = serialize(file.encode());
  if (setAsideFirst) {
    if (pathExists(pending.url) && !moveAside(pending.url)) return SaveFailure{SaveCause::damagedInTheWay};
    std::lock_guard guard(state->pendingLock);
    state->setAsideFirst.erase(pending.url);
  }
  return save(text, pending.url);
}

void Store::noteDecisionsWritten(const DecisionsOutcome& outcome) {
  // By the time this arrives another folder may be open, with an error of its own that the old
  // folder's outcome must not replace. The old folder's changes wait, and the user hears of it
  // until they are written.
  if (decisionsURL_ == outcome.url) return setSaveError(outcome.failure, true);
  changeSaveErrors([&] {
    if (outcome.failure) unsavedFolders_[outcome.url] = UnsavedFolder{outcome.folder, *outcome.failure};
    else unsavedFolders_.erase(outcome.url);
  });
}

void Store::writeSettings(const std::shared_ptr<WriterState>& state, SerialQueue& queue,
                          const std::weak_ptr<Store>& store, const PendingSettings& settings) {
  bool owns;
  {
    std::lock_guard guard(state->pendingLock);
    owns = state->ownsLock;
  }
  auto failure = owns ? save(settings.text, settings.url) : std::optional(SaveFailure{SaveCause::otherCopy});
  {
    std::lock_guard guard(state->pendingLock);
    if (!failure) {
      if (state->failedSettings && state->failedSettings->number <= settings.number) state->failedSettings.reset();
      state->retryDelay = firstRetryDelay;
    } else if (settings.number == state->settingsQueued) {
      state->failedSettings = settings;
      state->failedSettings->failure = *failure;
      if (owns) scheduleRetryLocked(state, queue, store);
    }
  }
  // A copy without the support folder shows its own error; the settings wait silently beside it.
  if (!owns) return;
  mainQueue::async([store, failure] {
    if (auto self = store.lock()) self->setSaveError(failure, false);
  });
}

void Store::writeWaiting(const std::shared_ptr<WriterState>& state, SerialQueue& queue,
                         const std::weak_ptr<Store>& store) {
  std::optional<PendingSettings> settings;
  {
    std::lock_guard guard(state->pendingLock);
    settings = state->failedSettings;
  }
  if (settings) writeSettings(state, queue, store, *settings);
  writePendingDecisions(state, queue, store);
}

void Store::scheduleRetryLocked(const std::shared_ptr<WriterState>& state, SerialQueue& queue,
                                const std::weak_ptr<Store>& store) {
  if (state->retryScheduled) return;
  state->retryScheduled = true;
  const double delay = state->retryDelay;
  state->retryDelay = std::min(delay * 2, longestRetryDelay);
  queue.after(delay, [state, queue = &queue, store] {
    {
      std::lock_guard guard(state->pendingLock);
      state->retryScheduled = false;
    }
    writeWaiting(state, *queue, store);
  });
}

void Store::flush() {
  // Taking the support folder over flushes by itself.
  if (!ownsSupportFolder_ && takeLockIfFree()) return;
  flushAndPeek([](const std::vector<PendingDecisions>&) {});
}

void Store::flushAndPeek(const std::function<void(const std::vector<PendingDecisions>&)>& peek) {
  assert(isMainThread());
  std::vector<UnsavedFile> unsaved;
  writer_->sync([&, state = writerState_, queue = writer_.get(), weak = weak_from_this()] {
    writeWaiting(state, *queue, weak);
    std::lock_guard guard(state->pendingLock);
    peek(state->pendingDecisions);
    // The main thread waits here, so nothing new was queued: what waits is what just failed.
    if (const auto& settings = state->failedSettings) {
      unsaved.push_back({settings->url, std::nullopt, settings->failure});
    }
    for (const auto& decisions : state->pendingDecisions) {
      unsaved.push_back({decisions.url, decisions.folder, decisions.failure});
    }
  });
  unsavedAfterFlush_ = std::move(unsaved);
}

void Store::write(const json& object, const std::string& url) {
  assert(isMainThread());
  std::string text;
  try {
    text = serialize(object);
  } catch (const std::exception&) {
    return;
  }
  std::uint64_t number;
  {
    std::lock_guard guard(writerState_->pendingLock);
    number = ++writerState_->settingsQueued;
    // Kept until this copy may write: the newest settings replace any older ones waiting.
    if (!ownsSupportFolder_) {
      writerState_->failedSettings = PendingSettings{url, std::move(text), number, SaveFailure{SaveCause::otherCopy}};
    }
  }
  if (!ownsSupportFolder_) return scheduleLockRetry();
  writer_->async([state = writerState_, queue = writer_.get(), weak = weak_from_this(),
                  settings = PendingSettings{url, std::move(text), number}] {
    writeSettings(state, *queue, weak, settings);
  });
}

std::optional<SaveFailure> Store::save(std::string_view data, const std::string& url) {
  std::string reason;
  int error = 0;
  std::error_code made;
  std::filesystem::create_directories(parentPath(url), made);
  if (made) {
    reason = made.message();
    error = made.value();
  } else if (writeFileAtomically(url, data, Durability::Durable, &reason)) {
    return std::nullopt;
  } else {
    error = errno;
  }
  logLine("Could not save " + url + ": " + reason);
  return SaveFailure::fromError(error);
}

void Store::setSaveError(const std::optional<SaveFailure>& failure, bool decisions) {
  changeSaveErrors([&] {
    if (!decisions) settingsSaveError_ = failure;
    else if (ownsSupportFolder_) decisionsSaveError_ = failure;
  });
}

void Store::changeSaveErrors(const std::function<void()>& change) {
  assert(isMainThread());
  auto before = saveError();
  change();
  auto after = saveError();
  if (after != before && onSaveError) onSaveError(after);
}

std::optional<json> Store::readObject(const std::string& url, bool moveAsideAllowed) {
  struct stat st {};
  if (stat(url.c_str(), &st) != 0) return std::nullopt;
  // Only a regular file is opened: opening a named pipe waits for a writer that may never come, and
  // opening a device may do anything. Whatever else stands there counts as unreadable.
  std::string contents;
  if (S_ISREG(st.st_mode) && readWholeFile(url, contents)) {
    json value = json::parse(contents, nullptr, false);
    if (value.is_object()) return value;
  }
  if (moveAsideAllowed) moveAside(url);
  return std::nullopt;
}

bool Store::moveAside(const std::string& url) {
  const long long seconds = static_cast<long long>(std::floor(unixTime()));
  const std::string base = url + ".damaged-" + std::to_string(seconds);
  std::string candidate = base;
  for (int n = 2; pathExists(candidate) && n <= kMaxAsideCopiesPerSecond; ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  std::string reason;
  if (!moveWithoutReplacing(url, candidate, &reason)) {
    logLine("Could not move a damaged file aside: " + reason);
    return false;
  }
  logLine("Moved a damaged file aside to " + candidate);
  return true;
}

std::optional<double> Store::number(const json& value) {
  if (!value.is_number()) return std::nullopt;  // Booleans are not numbers here
  return value.get<double>();
}

}  // namespace quorvel::store
