// The two shapes most command bodies answer with, written once so every module's bodies read the
// same: an outcome with no value (null on success, the failure's own text otherwise) and a list of
// values in their JSON form.
#pragma once

#include <functional>
#include <ranges>
#include <utility>

#include "base/result.hpp"
#include "bridge/dispatcher.hpp"

namespace fenlo::bridge {

inline Result<json> reply_of(const Result<void>& outcome) {
  if (!outcome) return fail(outcome.error());
  return nullptr;
}

// Each item's `to_json` (found beside its type), after `project` when the item is not yet the
// value the reply lists.
template <std::ranges::input_range Range, typename Project = std::identity>
json json_array(Range&& items, Project project = {}) {
  json out = json::array();
  for (auto&& item : items) out.push_back(to_json(std::invoke(project, item)));
  return out;
}

}  // namespace fenlo::bridge
