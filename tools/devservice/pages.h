// The HTML pages of the stand-in's web application and authorize endpoint.
// Every dynamic value is HTML-escaped here; callers pass plain text.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orlank::devservice {

std::string HTMLEscape(std::string_view s);

// "/": the single-page web application; route "#/login?redirect_url=…" shows
// the sign-in form and then opens the redirect URL (same origin only).
std::string WebAppPage(std::string_view demoEmail);
// The approval form of /wg/authorize. hidden: the parameters to post back.
std::string ApprovalPage(std::string_view userEmail, std::string_view device,
                         const std::map<std::string, std::string>& hidden);
// After approval or denial: opens the deep link and shows it as a link
// (id "deep-link") for systems where the scheme is not registered.
std::string DeepLinkPage(std::string_view link, bool approved);
// A 400 page naming the parameter that is wrong.
std::string BadRequestPage(std::string_view problem);

}  // namespace orlank::devservice
