/*
 * Fetches upload URLs through the GetFromAPI callable each provider carries, failing with that
 * provider's own error while it is unset; the first provider drops the file name, the second
 * passes it on.
 */
#include "cmecommon/presign_provider.h"

namespace orlank::cmecommon {

core::Result<std::string> APIUploadURLProvider::GetURL(const core::ContextPtr& ctx, const std::string&,
                                                       const std::string& uploadType) {
  if (!GetFromAPI) return core::Fail(kErrAPIProviderNotInitialized);
  return GetFromAPI(ctx, uploadType);
}

core::Result<std::string> DMSAPIUploadURLProvider::GetURL(const core::ContextPtr& ctx, const std::string& fileName,
                                                          const std::string& uploadType) {
  if (!GetFromAPI) return core::Fail(kErrDMSProviderNotInitialized);
  return GetFromAPI(ctx, fileName, uploadType);
}

}  // namespace orlank::cmecommon
