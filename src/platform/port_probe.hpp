#pragma once
#include <cstdint>

namespace brelm::platform {

// Whether a TCP listener could bind 127.0.0.1:`port` now: binds and listens (backlog 128), then
// closes at once. Any failure reads as "not available". The probe sets SO_REUSEADDR like the
// program's own listeners, so a port held only by connections in TIME_WAIT counts as free, as it
// is for them; a live listener still makes it busy.
bool is_port_available(std::uint16_t port);

}  // namespace brelm::platform
