#include "orv-daemon/broker/mirror.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "orv-daemon/broker/threads.hpp"
#include "orv-daemon/broker/wedge.hpp"
#include "orv-platform/thread.hpp"

#include "orv-store/info.hpp"
#include "orv-store/perch.hpp"

namespace orv::daemon {

namespace {

// The shell folder of the label, or none when nothing is to be mirrored: an
// empty label, one that could lead out of the data home, or no data home at
// all. Finding none stops the calling thread, and the caller here is a
// connection holding a session's lock: the mirror is skipped instead, and
// that is said once.
std::optional<store::Path> mirror_folder(std::string_view endpoint) {
  if (endpoint.empty() || !store::is_safe_relative_name(endpoint)) return std::nullopt;
  try {
    return store::shell_dir(endpoint);
  } catch (const platform::ThreadStop& stop) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) diag("status mirror skipped: {}", stop.message());
    return std::nullopt;
  }
}

// The fields a folder's document is still to show; a field left unset has
// nothing new.
struct Shown {
  std::optional<std::optional<std::string>> driven_by;
  std::optional<std::uint32_t> viewers;
  std::optional<bool> backpressure;

  bool empty() const { return !driven_by && !viewers && !backpressure; }

  // Fields of `newer` replace these.
  void take_newer(Shown&& newer) {
    if (newer.driven_by) driven_by = std::move(newer.driven_by);
    if (newer.viewers) viewers = newer.viewers;
    if (newer.backpressure) backpressure = newer.backpressure;
  }

  // As the store's setters do: 0 and false are not stored.
  void apply(store::InfoJson& info) const {
    if (driven_by) info.driven_by = *driven_by;
    if (viewers) info.viewer_count = *viewers == 0 ? std::nullopt : std::optional<std::uint32_t>(*viewers);
    if (backpressure) info.input_backpressure = *backpressure ? std::optional<bool>(true) : std::nullopt;
  }
};

class StatusMirror {
  using Clock = std::chrono::steady_clock;

  struct Folder {
    store::Path path;
    Shown pending;
    bool applying = false;  // an attempt is under way, by a caller or the retry thread
    bool waiting = false;   // the retry thread is to show `pending`
    std::uint32_t busy_attempts = 0;
    Clock::time_point due;
  };

 public:
  // Lives as long as the process: the retry thread, once started, never
  // ends, and must never find it gone.
  static StatusMirror& instance() {
    static StatusMirror* mirror = new StatusMirror;
    return *mirror;
  }

  void show(store::Path path, Shown change) {
    std::unique_lock lock(mutex_);  // guards folders_ and retry_started_
    const std::string key = path.string();
    Folder& folder = folders_[key];
    folder.pending.take_newer(std::move(change));
    // Whoever is in charge of the folder shows this too.
    if (folder.applying || folder.waiting) return;
    folder.path = std::move(path);
    attempt(lock, key);
  }

 private:
  // One attempt at the folder `key`, which nobody else is showing: made
  // without the mutex, then settled under it.
  void attempt(std::unique_lock<std::mutex>& lock, const std::string& key) {
    Folder& folder = folders_.at(key);
    folder.applying = true;
    Shown now = std::exchange(folder.pending, {});
    const store::Path path = folder.path;
    lock.unlock();
    auto written = store::try_update_info_locked(path, [&now](store::InfoJson& info) { now.apply(info); });
    lock.lock();
    // The entry stays while `applying` is set: nobody erased it meanwhile.
    Folder& after = folders_.at(key);
    after.applying = false;
    if (!written && written.error().kind == platform::IoErrorKind::WouldBlock) {
      now.take_newer(std::move(after.pending));
      after.pending = std::move(now);
      schedule(after, mirror_retry_pause(++after.busy_attempts));
    } else if (!after.pending.empty()) {
      // Changed while this attempt ran: the retry thread shows it, so the
      // caller here is not kept going for as long as changes keep coming.
      after.busy_attempts = 0;
      schedule(after, Clock::duration::zero());
    } else {
      folders_.erase(key);
    }
  }

  void schedule(Folder& folder, Clock::duration pause) {
    folder.waiting = true;
    folder.due = Clock::now() + pause;
    if (!start_retry_thread()) {
      // Left to the folder's next change, which tries again.
      folder.waiting = false;
      return;
    }
    changed_.notify_one();
  }

  bool start_retry_thread() {
    if (retry_started_) return true;
    try {
      start_detached("status mirror", [this] { retry(); });
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    retry_started_ = true;
    return true;
  }

  void retry() {
    std::unique_lock lock(mutex_);  // guards folders_
    for (;;) {
      auto next = folders_.end();
      for (auto it = folders_.begin(); it != folders_.end(); ++it) {
        if (it->second.waiting && (next == folders_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == folders_.end()) {
        changed_.wait(lock);
        continue;
      }
      if (next->second.due > Clock::now()) {
        changed_.wait_until(lock, next->second.due);
        continue;
      }
      next->second.waiting = false;
      const std::string key = next->first;
      attempt(lock, key);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Folders with something still to show: one entry a folder, each holding
  // no more than the latest value of three fields.
  std::map<std::string, Folder> folders_;
  bool retry_started_ = false;
};

void show(std::string_view endpoint, Shown change) {
  if (auto folder = mirror_folder(endpoint)) StatusMirror::instance().show(std::move(*folder), std::move(change));
}

}  // namespace

std::chrono::milliseconds mirror_retry_pause(std::uint32_t n) {
  if (n == 0) return std::chrono::milliseconds::zero();
  const std::uint32_t doublings = std::min<std::uint32_t>(n - 1, 16);
  return std::min(kMirrorFirstRetry * (std::int64_t{1} << doublings), kMirrorLongestRetry);
}

void mirror_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  Shown change;
  change.driven_by = by;
  show(endpoint, std::move(change));
}

void mirror_viewer_count(std::string_view endpoint, std::uint32_t viewers) {
  Shown change;
  change.viewers = viewers;
  show(endpoint, std::move(change));
}

void mirror_input_backpressure(std::string_view endpoint, bool flag) {
  Shown change;
  change.backpressure = flag;
  show(endpoint, std::move(change));
}

}  // namespace orv::daemon
