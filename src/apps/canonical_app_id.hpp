// Stable application ids from executable names: the same id names an application in the
// ignored-applications setting, the detection records and dictation's application categories.
#pragma once

#include <string>
#include <string_view>

namespace fenlo::apps {

// `stem` is the lower-case executable name without its extension; unknown names are their own id.
std::string get_canonical_app_id(std::string_view stem);

}  // namespace fenlo::apps
