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
#include "platform/paths.h"
#include "platform/file_moves.h"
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

// A save error's message without its opening words: the system's own.
std::string failureReason(std::string_view message) {
  const std::string_view prefix = kSaveErrorPrefix;
  if (message.substr(0, prefix.size()) == prefix) message.remove_prefix(prefix.size());
  return std::string(message);
}

// A failed write's message, for a folder that is no longer open: its changes wait to be written.
std::string unsavedChangesMessage(const std::string& folder, const std::string& message) {
  return kSaveErrorPrefix + ("Your last changes in “" + folder + "” aren't saved yet (" + failureReason(message) + ")");
}

// Compact, keys sorted. Text that is not valid UTF-8 (a file name in another encoding) is written
// with replacement characters rather than making the whole file unwritable.
std::string serialize(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> Store::saveError() const {
  if (decisionsSaveError_) return decisionsSaveError_;
  if (!unsavedFolders_.empty()) {
    const UnsavedFolder& unsaved = unsavedFolders_.begin()->second;
    return unsavedChangesMessage(unsaved.folder, unsaved.message);
  }
  return settingsSaveError_;
}

bool Store::saveDecisions() {
  assert(isMainThread());
  if (!decisionsURL_ || !ownsSupportFolder_ || decisionsBlocked_) return false;

  PendingDecisions snapshot{*decisionsURL_, decisionsFolder_,
                            DecisionsFile{.answers = answers_, .listen = listen_, .trashed = trashed_}};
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
  for (auto& pending : taken) {
    std::optional<std::string> message;
    std::string text;
    try {
      text = serialize(pending.file.encode());
    } catch (const std::exception& error) {
      logLine("Could not encode " + pending.url + ": " + error.what());
      message = kSaveErrorPrefix + std::string(error.what());
    }
    const bool encoded = !message;
    if (encoded) message = save(text, pending.url);
    outcomes.push_back(DecisionsOutcome{pending.url, pending.folder, message});
    // A snapshot that cannot be encoded never will be; one that could not be written waits.
    if (encoded && message) {
      pending.failure = failureReason(*message);
      failed.push_back(std::move(pending));
    }
  }

  {
    std::lock_guard guard(state->pendingLock);
    state->lastDecisionsWrite = uptime();
    if (failed.empty()) {
      state->retryDelay = firstRetryDelay;
    } else {
      scheduleRetryLocked(state, queue, store);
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

void Store::noteDecisionsWritten(const DecisionsOutcome& outcome) {
  // By the time this arrives another folder may be open, with an error of its own that the old
  // folder's outcome must not replace. The old folder's changes wait, and the user hears of it
  // until they are written.
  if (decisionsURL_ == outcome.url) return setSaveError(outcome.message, true);
  changeSaveErrors([&] {
    if (outcome.message) unsavedFolders_[outcome.url] = UnsavedFolder{outcome.folder, *outcome.message};
    else unsavedFolders_.erase(outcome.url);
  });
}

void Store::writeSettings(const std::shared_ptr<WriterState>& state, SerialQueue& queue,
                          const std::weak_ptr<Store>& store, const PendingSettings& settings) {
  auto message = save(settings.text, settings.url);
  {
    std::lock_guard guard(state->pendingLock);
    if (!message) {
      if (state->failedSettings && state->failedSettings->number <= settings.number) state->failedSettings.reset();
      state->retryDelay = firstRetryDelay;
    } else if (settings.number == state->settingsQueued) {
      state->failedSettings = settings;
      state->failedSettings->failure = failureReason(*message);
      scheduleRetryLocked(state, queue, store);
    }
  }
  mainQueue::async([store, message] {
    if (auto self = store.lock()) self->setSaveError(message, false);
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
    if (const auto& settings = state->failedSettings) unsaved.push_back({settings->url, std::nullopt, settings->failure});
    for (const auto& decisions : state->pendingDecisions) {
      unsaved.push_back({decisions.url, decisions.folder, decisions.failure});
    }
  });
  unsavedAfterFlush_ = std::move(unsaved);
}

void Store::write(const json& object, const std::string& url) {
  assert(isMainThread());
  if (!ownsSupportFolder_) return;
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
  }
  writer_->async([state = writerState_, queue = writer_.get(), weak = weak_from_this(),
                  settings = PendingSettings{url, std::move(text), number}] {
    writeSettings(state, *queue, weak, settings);
  });
}

std::optional<std::string> Store::save(std::string_view data, const std::string& url) {
  std::string reason;
  std::error_code made;
  std::filesystem::create_directories(parentPath(url), made);
  if (made) {
    reason = made.message();
  } else if (writeFileAtomically(url, data, Durability::Durable, &reason)) {
    return std::nullopt;
  }
  logLine("Could not save " + url + ": " + reason);
  return kSaveErrorPrefix + reason;
}

void Store::setSaveError(const std::optional<std::string>& message, bool decisions) {
  changeSaveErrors([&] {
    if (!decisions) settingsSaveError_ = message;
    else if (ownsSupportFolder_) decisionsSaveError_ = message;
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
