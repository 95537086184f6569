#include <shared_types/http_result.hpp>

namespace brelm::shared_types {

// Logging here keeps no trace contexts (no spans carry a trace id), so there is never one to give.
std::optional<std::string> current_trace_id() { return std::nullopt; }

}  // namespace brelm::shared_types
