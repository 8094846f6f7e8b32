#include "meeting/capture/stats.hpp"

namespace fenlo::meeting {

std::string_view to_string(CaptureSourceState state) {
  switch (state) {
    case CaptureSourceState::Disabled: return "disabled";
    case CaptureSourceState::Starting: return "starting";
    case CaptureSourceState::Ready: return "ready";
    case CaptureSourceState::Receiving: return "receiving";
    case CaptureSourceState::Recovering: return "recovering";
  }
  return "disabled";
}

}  // namespace fenlo::meeting
