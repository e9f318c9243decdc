// A window shell that does nothing: every event call is dropped and every
// dialog answers "" (cancelled). Test fakes derive from it and override only
// what they script.
#pragma once

#include <memory>
#include <string>

#include "bridge/runtime.h"

namespace orlank::testutil {

class NullRuntime : public bridge::Runtime {
 public:
  void EventsEmit(const std::string&, const bridge::EventArgs&) override {}
  uint64_t EventsOn(const std::string&, bridge::EventListener) override { return 0; }
  uint64_t EventsOnSequence(const std::string&, bridge::EventListener,
                            std::shared_ptr<core::SequencedTaskRunner>) override {
    return 0;
  }
  void EventsOff(const std::string&) override {}
  void EventsOffListener(uint64_t) override {}
  void WindowUnminimise() override {}
  void WindowShow() override {}
  void Show() override {}
  void Quit() override {}
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions&) override {
    return std::string();
  }
  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions&) override {
    return std::string();
  }
  core::Status BrowserOpenURL(const std::string&) override { return core::Ok(); }
};

}  // namespace orlank::testutil
