// Process entry: the command line, the account service, the App and the shell.
//
// Main parses the options the shell consumes (--headless, --ui-port=N,
// --ui-info-file=PATH, --help, --version); every other argument is the
// application's, and the first of them may be a sign-in deep link. It makes
// the App and the account service, binds both for the page, and runs the
// shell until the application ends. The exit status is 0 in every case: a
// service that cannot be made writes the two "FATAL" lines, a shell failure
// writes "Error: <text>", both to standard error.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bridge/account_service.h"
#include "core/error.h"
#include "http/transport.h"
#include "shell/shell.h"
#include "updater/updater.h"

namespace orlank::entry {

struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  bool headless = false;
  int uiPort = 0;
  std::string uiInfoFile;
  std::vector<std::string> args;  // the application's, without the program path
};

core::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv);
std::string UsageText();
// The version compiled in ("1.5.4", or "dev" for a development build).
std::string Version();

using ServiceFactory = std::function<core::Result<std::shared_ptr<bridge::AccountService>>()>;
// The account service this build links, sharing `store` with the App (a
// store of its own when null).
ServiceFactory DefaultServiceFactory(std::shared_ptr<config::Store> store = nullptr);

// The App's parts this build links: keep-awake through logind (where none
// is reachable, PreventSleep fails with the bus's error, which the callers
// log; nothing else depends on it) and the update checker on the shared HTTP
// layer. Only an http(s) installer address is ever announced or answered
// (see updater.h); the shell opens nothing else in the browser either.
app::AppDeps DefaultAppDeps();

// The update checker's fetch on transport: a GET of the manifest whose body
// counts only for a 200; any other status fails with updater::StatusError.
// timeout bounds the whole request; ctx ends it at once.
updater::FetchFunc UpdateManifestFetch(std::shared_ptr<http::Transport> transport,
                                       core::Duration timeout);

struct EntryHooks {
  ServiceFactory makeService;
  app::AppDeps deps;
  // Adjusts the shell's options before it runs (tests: port callbacks, output).
  std::function<void(shell::ShellOptions&)> shellOptions;
};

// Runs the application for an already parsed command line; returns the exit status.
int RunApplication(const CommandLine& cl, EntryHooks hooks, std::ostream& err);

// The whole entry: argv as main receives it.
int Main(int argc, char** argv);

}  // namespace orlank::entry
