// The records that cross the bridge, field by field, as the web interface sees them: the generated
// TypeScript declares one interface per record instead of an open map, so the interface cannot
// read a field the core does not send. Each record's fields are the keys its strict reader takes
// and its writer sends; tests/bridge holds every record with a reader or writer in the core to
// those, so a field added on one side only fails a test instead of reaching the interface as
// `undefined`.
#pragma once

#include <span>
#include <string_view>

namespace fenlo::bridge {

struct FieldSpec {
  std::string_view key;
  std::string_view type;  // TypeScript type; "T | null" where the writer sends null for "none"
  bool optional = false;  // the key itself may be absent (`key?: T`)
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// Every record, in the order the generated declarations list them.
std::span<const RecordSpec> record_types();
const RecordSpec* find_record(std::string_view name);

}  // namespace fenlo::bridge
