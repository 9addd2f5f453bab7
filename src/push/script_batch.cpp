#include "push/script_batch.h"

namespace zelvik::push {

bool ScriptBatch::post(SecretString script, const std::function<void()>& schedule) {
  std::unique_lock lock(mu_);
  const bool in_time = scripts_.size() < limit_ ||
                       taken_.wait_for(lock, wait_, [&] { return scripts_.size() < limit_; });
  const bool first = scripts_.empty();
  scripts_.push_back(std::move(script));
  lock.unlock();
  // Scheduled outside the lock: the turn may run at once on this thread.
  if (first && schedule) schedule();
  return in_time;
}

std::deque<SecretString> ScriptBatch::take() {
  std::deque<SecretString> out;
  {
    std::lock_guard lock(mu_);
    out.swap(scripts_);
  }
  taken_.notify_all();
  return out;
}

}  // namespace zelvik::push
