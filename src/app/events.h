// The events App sends to the window.
#pragma once

namespace orlank::app {

// The sign-in link could not be used: message text.
inline constexpr char kEventAuthError[] = "auth:error";

}  // namespace orlank::app
