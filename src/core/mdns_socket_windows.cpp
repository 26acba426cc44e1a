#include "core/mdns_socket.h"

namespace tandemly::mdns_net {

// On Windows SO_REUSEADDR, set by open(), is all it takes to share the port.
Status allowPortSharing(udp::socket&) { return {}; }

}  // namespace tandemly::mdns_net
