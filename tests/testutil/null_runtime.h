// A window shell that does nothing: every event call is dropped and every
// dialog answers "" (cancelled). Test fakes derive from it and override only
// what they script.
#pragma once

#include <string>

#include "shell/runtime.h"

namespace orlank::testutil {

class NullRuntime : public shell::Runtime {
 public:
  void EventsEmit(const std::string&, const shell::EventArgs&) override {}
  uint64_t EventsOn(const std::string&, shell::EventListener) override { return 0; }
  void EventsOff(const std::string&) override {}
  void EventsOffListener(uint64_t) override {}
  void WindowUnminimise() override {}
  void WindowShow() override {}
  void Show() override {}
  void Quit() override {}
  core::Result<std::string> OpenDirectoryDialog(const shell::DialogOptions&) override {
    return std::string();
  }
  core::Result<std::string> SaveFileDialog(const shell::DialogOptions&) override {
    return std::string();
  }
  core::Status BrowserOpenURL(const std::string&) override { return core::Ok(); }
};

}  // namespace orlank::testutil
