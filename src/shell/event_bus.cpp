#include "shell/event_bus.h"

#include <algorithm>

#include "core/json.h"
#include "logging/logger.h"

namespace orlank::shell {

std::string EncodeEvent(const std::string& name, const bridge::EventArgs& args) {
  core::Json ev = core::Json::object();
  ev["name"] = name;
  ev["args"] = core::Json::array();
  for (const auto& a : args) ev["args"].push_back(a);
  return core::Marshal(ev);
}

std::optional<std::string> EventStream::Next(core::Duration timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
  // Whatever was queued before a close is still delivered.
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

bool EventStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_ && q_.empty();
}

void EventStream::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void EventStream::Push(std::string data) {
  bool overflow = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (q_.size() >= capacity_) {
      closed_ = true;
      overflow = true;
    } else {
      q_.push_back(std::move(data));
    }
  }
  cv_.notify_all();
  if (overflow) {
    logging::Default().Warn("event stream closed: reader fell behind",
                            {{"capacity", static_cast<uint64_t>(capacity_)}});
  }
}

uint64_t EventBus::On(const std::string& name, bridge::EventListener fn) {
  std::lock_guard lk(mu_);
  uint64_t id = nextID_++;
  listeners_[name].push_back({id, std::move(fn)});
  return id;
}

void EventBus::Off(const std::string& name) {
  std::lock_guard lk(mu_);
  listeners_.erase(name);
}

void EventBus::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    auto& v = it->second;
    auto n = std::remove_if(v.begin(), v.end(), [id](const Entry& e) { return e.id == id; });
    if (n != v.end()) {
      v.erase(n, v.end());
      if (v.empty()) listeners_.erase(it);
      return;
    }
  }
}

size_t EventBus::ListenerCount(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(name);
  return it == listeners_.end() ? 0 : it->second.size();
}

void EventBus::Emit(const std::string& name, const bridge::EventArgs& args) {
  std::vector<bridge::EventListener> fns;
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (auto it = listeners_.find(name); it != listeners_.end()) {
      for (const auto& e : it->second) fns.push_back(e.fn);
    }
    std::erase_if(streams_, [](const std::weak_ptr<EventStream>& w) { return w.expired(); });
    for (const auto& w : streams_) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
  }
  if (!streams.empty()) {
    std::string data = EncodeEvent(name, args);
    for (const auto& s : streams) s->Push(data);
  }
  for (auto& fn : fns) {
    tasks_.Go([fn = std::move(fn), args] { fn(args); }, "event listener " + name);
  }
}

std::shared_ptr<EventStream> EventBus::OpenStream() {
  auto s = std::make_shared<EventStream>();
  std::lock_guard lk(mu_);
  if (closed_) {
    s->Close();
    return s;
  }
  streams_.push_back(s);
  return s;
}

size_t EventBus::StreamCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& w : streams_) {
    if (auto s = w.lock(); s && !s->Closed()) ++n;
  }
  return n;
}

void EventBus::Close() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& w : streams_) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
    streams_.clear();
    listeners_.clear();
  }
  for (const auto& s : streams) s->Close();
  tasks_.Wait();
}

}  // namespace orlank::shell
