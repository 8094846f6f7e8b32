#include "meeting/recording/module.hpp"

namespace fenlo::meeting::recording {

Module::Module(ModuleParts parts)
    : platform_(parts.platform), store_(std::move(parts.data_folder), parts.writer, parts.clock), slot_(parts.clock) {}

void Module::register_commands(commands::Dispatcher& d) {
  d.bind("is_meeting_recording",
         [this](const commands::Call&) -> Result<commands::json> { return slot_.is_meeting_recording_active(); });
  register_local_recording_commands(d, {.store = store_,
                                        .slot = slot_,
                                        .finalizations = finalizations_,
                                        .upload_lock = upload_lock_,
                                        .platform = platform_});
}

}  // namespace fenlo::meeting::recording
