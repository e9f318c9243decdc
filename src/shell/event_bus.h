// The event bus between the backend and the page.
//
// Emit delivers an event to every backend listener of its name and to every
// open event stream, whichever side emitted it: a page's emission (POST
// /bridge/emit) reaches the backend's listeners and every page, the page's own
// included, and a backend emission reaches the backend's own listeners too.
//
// Each backend listener gets its events one at a time, in emission order, on
// a sequence of its own (a core::SequencedTaskRunner on the process-wide pool),
// so "network:lost" then "network:restored" are never handled the other way
// round. Emit only queues: it never waits for a listener, and a slow listener
// delays only its own later events. Listeners given one shared sequence (On's
// third argument) get their events, whatever the names, in emission order
// among themselves. Events emitted while a listener was registered still reach
// it after its removal. Emissions are queued under the bus's lock, so
// concurrent emitters' events reach every listener in the same order.
//
// An event stream is what GET /bridge/events reads: a bounded queue of ready
// "data:" payloads ({"name": ..., "args": [...]}). A stream that falls more
// than kStreamCapacity events behind is closed rather than allowed to grow;
// the page reconnects.
//
// The shell owns the bus. Every operation is thread-safe and none calls a
// listener or a stream reader while holding the bus's lock. Close ends every
// stream, stops new deliveries and waits until every delivery already queued
// has run; the destructor closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/task_runner.h"
#include "bridge/runtime.h"

namespace orlank::shell {

inline constexpr size_t kStreamCapacity = 4096;

// The wire form of one event: {"name": "<event>", "args": [...]}.
std::string EncodeEvent(const std::string& name, const bridge::EventArgs& args);

class EventStream {
 public:
  explicit EventStream(size_t capacity = kStreamCapacity) : capacity_(capacity) {}

  // The next encoded event; nullopt when `timeout` passed first (an empty
  // string is never returned) or when the stream is closed (see Closed).
  std::optional<std::string> Next(core::Duration timeout);
  bool Closed() const;
  void Close();

  // Queues an encoded event; closes the stream when it is full.
  void Push(std::string data);

 private:
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> q_ GUARDED_BY(mu_);
  size_t capacity_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class EventBus {
 public:
  EventBus() = default;
  ~EventBus() { Close(); }
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Adds a listener on a sequence of its own, or on `sequence` when given
  // (shared with other listeners to keep their events in one order).
  uint64_t On(const std::string& name, bridge::EventListener fn,
              std::shared_ptr<core::SequencedTaskRunner> sequence = nullptr);
  // Removes every listener of `name`.
  void Off(const std::string& name);
  // Removes one listener.
  void Remove(uint64_t id);
  size_t ListenerCount(const std::string& name) const;

  void Emit(const std::string& name, const bridge::EventArgs& args = {});

  // A new stream that receives every event emitted from now on.
  std::shared_ptr<EventStream> OpenStream();
  size_t StreamCount() const;

  // Closes every stream and refuses new ones and new deliveries, then waits
  // until the deliveries already queued have run. Not from a listener or
  // another task of the process-wide pool (the wait needs its workers).
  void Close();

 private:
  class Delivery;
  struct Entry {
    uint64_t id;
    std::shared_ptr<const bridge::EventListener> fn;
    std::shared_ptr<core::SequencedTaskRunner> sequence;
  };
  void deliveryDone();

  mutable core::Mutex mu_;
  std::map<std::string, std::vector<Entry>> listeners_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<EventStream>> streams_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;

  // Deliveries queued and not yet run or dropped; Close waits for zero. A
  // lock of its own: a delivery refused by its sequence ends under mu_.
  core::Mutex doneMu_;
  std::condition_variable_any doneCv_;
  size_t inFlight_ GUARDED_BY(doneMu_) = 0;
};

}  // namespace orlank::shell
