#pragma once
// The plan page's template and client script, embedded from the files beside this one.
#include <string_view>

namespace mein_plan {
extern const std::string_view SEITE_HTML;
extern const std::string_view PLAN_JS;
} // namespace mein_plan
