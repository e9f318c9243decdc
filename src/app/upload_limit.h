// The user's upload speed limit: from the stored setting (config) to the
// limit the HTTP layer applies (http::UploadLimit).
//
// ToUploadLimit checks what the page or an edited file may carry: a rate of
// 0.1 to 100000 Mbit/s, weekdays 0 (Sunday) to 6, times "HH:MM" of 00:00 to
// 23:59, different from and to. Errors name the value ("upload limit: bad
// time \"25:00\"", "upload limit: bad weekday 7", and those of
// http::ValidateUploadLimit). A disabled setting gives no limit (mbps 0),
// whatever else it holds.
#pragma once

#include "config/config.h"
#include "core/error.h"
#include "http/rate_limit.h"

namespace orlank::app {

core::Result<http::UploadLimit> ToUploadLimit(const config::UploadLimitSetting& s);

}  // namespace orlank::app
