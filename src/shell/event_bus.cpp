/*
 * Delivers named events to listeners in the process and, as JSON text, to streams that readers
 * poll. Emit queues one Delivery per listener on that listener's sequence while holding mu_, then
 * pushes the encoded event to the open streams after releasing it. inFlight_, guarded by doneMu_,
 * counts deliveries not yet destroyed, and Close waits for it to reach zero. Where both locks are
 * needed, mu_ is taken before doneMu_.
 */
#include "shell/event_bus.h"

#include <algorithm>

#include "core/json.h"
#include "core/mutex.h"
#include "logging/logger.h"

namespace orlank::shell {

std::string EncodeEvent(const std::string& name, const bridge::EventArgs& args) {
  core::Json ev = core::Json::object();
  ev["name"] = name;
  // Set up before the loop so that an event without arguments still carries an empty array.
  ev["args"] = core::Json::array();
  for (const auto& a : args) ev["args"].push_back(a);
  return core::Marshal(ev);
}

// Returns nothing both on a timeout and when a closed stream has run dry; a reader tells the two
// apart with Closed.
std::optional<std::string> EventStream::Next(core::Duration timeout) {
  core::MutexLock lk(mu_);
  cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
  // Whatever was queued before a close is still delivered.
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

// Stays false after a close while events are still queued, so a reader that loops until it is true
// misses none of them.
bool EventStream::Closed() const {
  core::MutexLock lk(mu_);
  return closed_ && q_.empty();
}

void EventStream::Close() {
  {
    core::MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Never waits for the reader. With a capacity of 2 and nothing read, the third push is dropped and
// closes the stream, and the reader still gets the first two.
void EventStream::Push(std::string data) {
  bool overflow = false;
  {
    core::MutexLock lk(mu_);
    if (closed_) return;
    if (q_.size() >= capacity_) {
      closed_ = true;
      overflow = true;
    } else {
      q_.push_back(std::move(data));
    }
  }
  cv_.notify_all();
  // Logged after the lock is released, and once per stream, since later pushes return at the
  // closed_ check.
  if (overflow) {
    logging::Default().Warn("event stream closed: reader fell behind",
                            {{"capacity", static_cast<uint64_t>(capacity_)}});
  }
}

// One queued delivery, counted in the bus's inFlight_ until it has run or
// its sequence dropped it.
class EventBus::Delivery {
 public:
  Delivery(EventBus* bus, std::shared_ptr<const bridge::EventListener> fn, bridge::EventArgs args,
           std::shared_ptr<core::SequencedTaskRunner> sequence)
      : bus_(bus), fn_(std::move(fn)), args_(std::move(args)), sequence_(std::move(sequence)) {}
  ~Delivery() {
    // The listener's captures and the sequence (which the delivery keeps for
    // a removed listener) go first: once the count drops, Close may return.
    fn_.reset();
    args_.clear();
    sequence_.reset();
    bus_->deliveryDone();
  }
  // A copy would count down a second time for a single count up.
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Run() const { (*fn_)(args_); }

 private:
  EventBus* bus_;
  std::shared_ptr<const bridge::EventListener> fn_;
  bridge::EventArgs args_;
  std::shared_ptr<core::SequencedTaskRunner> sequence_;
};

void EventBus::deliveryDone() {
  core::MutexLock lk(doneMu_);
  // Notified under the lock: Close may destroy the bus as soon as it sees zero.
  if (--inFlight_ == 0) doneCv_.notify_all();
}

// Without a sequence the listener gets its own, so it doesn't queue behind others; listeners given
// the same one share its queue. The returned id is for Remove.
uint64_t EventBus::On(const std::string& name, bridge::EventListener fn,
                      std::shared_ptr<core::SequencedTaskRunner> sequence) {
  if (!sequence) sequence = std::make_shared<core::SequencedTaskRunner>("event listener " + name);
  auto f = std::make_shared<const bridge::EventListener>(std::move(fn));
  core::MutexLock lk(mu_);
  uint64_t id = nextID_++;
  listeners_[name].push_back({id, std::move(f), std::move(sequence)});
  return id;
}

// Deliveries already queued hold their own reference to the function, so one may still run after
// Off or Remove.
void EventBus::Off(const std::string& name) {
  core::MutexLock lk(mu_);
  listeners_.erase(name);
}

void EventBus::Remove(uint64_t id) {
  core::MutexLock lk(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    auto& v = it->second;
    auto n = std::remove_if(v.begin(), v.end(), [id](const Entry& e) { return e.id == id; });
    if (n != v.end()) {
      v.erase(n, v.end());
      // Erasing invalidates the iterator, which is fine only because the function returns next;
      // ids are unique across names, so there is nothing more to find.
      if (v.empty()) listeners_.erase(it);
      return;
    }
  }
}

size_t EventBus::ListenerCount(const std::string& name) const {
  core::MutexLock lk(mu_);
  auto it = listeners_.find(name);
  return it == listeners_.end() ? 0 : it->second.size();
}

void EventBus::Emit(const std::string& name, const bridge::EventArgs& args) {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    core::MutexLock lk(mu_);
    if (closed_) return;
    if (auto it = listeners_.find(name); it != listeners_.end()) {
      for (const auto& e : it->second) {
        {
          core::MutexLock dl(doneMu_);
          // Counted before the Delivery exists, because its destructor counts down. This happens
          // under mu_ with closed_ still false, so Close can't miss it.
          ++inFlight_;
        }
        auto d = std::make_shared<Delivery>(this, e.fn, args, e.sequence);
        // Queued under mu_ so that every listener sees concurrent emitters'
        // events in one order. Only queues; a refused delivery is just dropped.
        e.sequence->Post([d] { d->Run(); });
      }
    }
    // The bus holds streams only weakly: a reader unsubscribes by letting go of its stream, and
    // the leftover entry is cleared here.
    std::erase_if(streams_, [](const std::weak_ptr<EventStream>& w) { return w.expired(); });
    for (const auto& w : streams_) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
  }
  // The event is encoded once for all streams, and not at all when there are none.
  if (!streams.empty()) {
    std::string data = EncodeEvent(name, args);
    for (const auto& s : streams) s->Push(data);
  }
}

std::shared_ptr<EventStream> EventBus::OpenStream() {
  auto s = std::make_shared<EventStream>();
  core::MutexLock lk(mu_);
  if (closed_) {
    // A stream opened after Close starts out closed, so its reader finishes at once instead of
    // waiting for events that can't come.
    s->Close();
    return s;
  }
  streams_.push_back(s);
  return s;
}

size_t EventBus::StreamCount() const {
  core::MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& w : streams_) {
    // A closed stream still counts until its reader has emptied it.
    if (auto s = w.lock(); s && !s->Closed()) ++n;
  }
  return n;
}

// Must not be called from a listener: its own delivery is still counted while it runs, so the wait
// would never end.
void EventBus::Close() {
  std::vector<std::shared_ptr<EventStream>> streams;
  std::map<std::string, std::vector<Entry>> listeners;  // released outside the lock
  {
    core::MutexLock lk(mu_);
    // Set before the wait, under the lock Emit checks it with, so inFlight_ can only fall from
    // here on.
    closed_ = true;
    for (const auto& w : streams_) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
    streams_.clear();
    listeners.swap(listeners_);
  }
  for (const auto& s : streams) s->Close();
  core::MutexLock lk(doneMu_);
  doneCv_.wait(lk, [&]() REQUIRES(doneMu_) { return inFlight_ == 0; });
}

}  // namespace orlank::shell
