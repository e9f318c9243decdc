/*
 * Passes each request for an upload URL to the function the adapter was built with and returns its
 * result unchanged.
 */
#include "uploadurls/presign_provider.h"

namespace orlank::uploadurls {

core::Result<std::string> APIUploadURLProvider::GetURL(const core::ContextPtr& ctx, const std::string&,
                                                       const std::string& uploadType) {
  // Calling an empty std::function would throw std::bad_function_call, so this case becomes an
  // ordinary error result.
  if (!GetFromAPI) return core::Fail(kErrAPIProviderNotInitialized);
  return GetFromAPI(ctx, uploadType);
}

core::Result<std::string> CabinetUploadURLProvider::GetURL(const core::ContextPtr& ctx, const std::string& fileName,
                                                          const std::string& uploadType) {
  if (!GetFromAPI) return core::Fail(kErrCabinetProviderNotInitialized);
  return GetFromAPI(ctx, fileName, uploadType);
}

}  // namespace orlank::uploadurls
