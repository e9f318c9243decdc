// Where the work runner gets its presigned upload URLs.
//
// UploadURLProvider is the one question the pipelines ask: a URL for a file
// of a given upload type ("manifest", "package", "dms", "log"). The account
// service answers it through one of two adapters, chosen by source kind:
// APIUploadURLProvider asks by upload type only (the file name never reaches
// the service), CabinetUploadURLProvider passes the file name along (the
// document-cabinet uploads keep their names).
//
// The adapters hold only their function; they are immutable once made and
// may be called from any thread at once (the function decides what it
// shares). A returned URL is a credential until it expires: its query (the
// signature) must not reach a log line, an event or an error text.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orlank::uploadurls {

inline const core::Sentinel kErrAPIProviderNotInitialized{"upload url api provider not initialized"};
inline const core::Sentinel kErrCabinetProviderNotInitialized{"dms upload url api provider not initialized"};

class UploadURLProvider {
 public:
  virtual ~UploadURLProvider() = default;
  // A presigned URL for one PUT of fileName as uploadType.
  virtual core::Result<std::string> GetURL(const core::ContextPtr& ctx, const std::string& fileName,
                                           const std::string& uploadType) = 0;
};

class APIUploadURLProvider : public UploadURLProvider {
 public:
  using Func = std::function<core::Result<std::string>(const core::ContextPtr& ctx, const std::string& uploadType)>;
  explicit APIUploadURLProvider(Func getFromAPI) : GetFromAPI(std::move(getFromAPI)) {}

  // GetFromAPI(ctx, uploadType); the file name is not used.
  // kErrAPIProviderNotInitialized without a function.
  core::Result<std::string> GetURL(const core::ContextPtr& ctx, const std::string& fileName,
                                   const std::string& uploadType) override;

  const Func GetFromAPI;
};

class CabinetUploadURLProvider : public UploadURLProvider {
 public:
  using Func = std::function<core::Result<std::string>(const core::ContextPtr& ctx, const std::string& fileName,
                                                       const std::string& uploadType)>;
  explicit CabinetUploadURLProvider(Func getFromAPI) : GetFromAPI(std::move(getFromAPI)) {}

  // GetFromAPI(ctx, fileName, uploadType), all passed unchanged.
  // kErrCabinetProviderNotInitialized without a function.
  core::Result<std::string> GetURL(const core::ContextPtr& ctx, const std::string& fileName,
                                   const std::string& uploadType) override;

  const Func GetFromAPI;
};

}  // namespace orlank::uploadurls
