// Writing: the one pending decisions snapshot on the writer queue, settings writes, the combined save
// error; and the two reading tools, reading a JSON object file and setting a damaged file aside.
#include <sys/stat.h>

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

// A failed write's message, for a folder that is no longer open.
std::string lostChangesMessage(const std::string& folder, const std::string& message) {
  const std::string_view prefix = kSaveErrorPrefix;
  std::string_view reason = message;
  if (reason.substr(0, prefix.size()) == prefix) reason.remove_prefix(prefix.size());
  return std::string(prefix) + "Your last changes in “" + folder + "” were lost (" + std::string(reason) + ")";
}

// Compact, keys sorted. Text that is not valid UTF-8 (a file name in another encoding) is written
// with replacement characters rather than making the whole file unwritable.
std::string serialize(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> Store::saveError() const {
  return decisionsSaveError_ ? decisionsSaveError_ : settingsSaveError_;
}

bool Store::saveDecisions() {
  assert(isMainThread());
  if (!decisionsURL_ || !ownsSupportFolder_ || decisionsBlocked_) return false;

  DecisionsFile snapshot{.answers = answers_, .listen = listen_, .trashed = trashed_};
  bool wasWaiting;
  double last, now;
  {
    std::lock_guard guard(writerState_->pendingLock);
    wasWaiting = writerState_->pendingDecisions.has_value();
    writerState_->pendingDecisions = PendingDecisions{*decisionsURL_, decisionsFolder_, std::move(snapshot)};
    last = writerState_->lastDecisionsWrite;
    now = uptime();
  }
  if (!wasWaiting) {
    double delay = std::max(0.0, last + saveSpacing - now);
    writer_->after(delay, [state = writerState_, weak = weak_from_this()] { writePendingDecisions(state, weak); });
  }
  return !decisionsSaveError_.has_value();
}

void Store::writePendingDecisions(const std::shared_ptr<WriterState>& state, const std::weak_ptr<Store>& store) {
  std::optional<PendingDecisions> pending;
  {
    std::lock_guard guard(state->pendingLock);
    pending.swap(state->pendingDecisions);
  }
  if (!pending) return;

  std::optional<std::string> message;
  std::string text;
  try {
    text = serialize(pending->file.encode());
  } catch (const std::exception& error) {
    logLine("Could not encode " + pending->url + ": " + error.what());
    message = kSaveErrorPrefix + std::string(error.what());
  }
  if (!message) message = save(text, pending->url);

  {
    std::lock_guard guard(state->pendingLock);
    state->lastDecisionsWrite = uptime();
  }
  // Only the main thread may hold (and so release) the store. By the time this arrives another
  // folder may be open, with an error of its own that a success for the old file must not clear.
  // A failure there lost the old folder's last changes, which the user must hear of, unless the
  // open folder already shows why it cannot save either.
  mainQueue::async([store, url = std::move(pending->url), folder = std::move(pending->folder), message] {
    auto self = store.lock();
    if (!self) return;
    if (self->decisionsURL_ == url) {
      self->setSaveError(message, true);
    } else if (message && !self->decisionsSaveError_) {
      self->setSaveError(lostChangesMessage(folder, *message), true);
    }
  });
}

void Store::flush() {
  assert(isMainThread());
  writer_->sync([state = writerState_, weak = weak_from_this()] { writePendingDecisions(state, weak); });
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
  writer_->async([text = std::move(text), url, weak = weak_from_this()] {
    auto message = save(text, url);
    mainQueue::async([weak, message] {
      if (auto self = weak.lock()) self->setSaveError(message, false);
    });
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
  assert(isMainThread());
  auto before = saveError();
  if (decisions) {
    if (ownsSupportFolder_) decisionsSaveError_ = message;
  } else {
    settingsSaveError_ = message;
  }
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
