#pragma once
// The node's record of one registered connection (internal to the node and
// the parts that relay through it).
#include <memory>
#include <string>

#include "core/message.h"
#include "core/ws_conn.h"

namespace tandemly {

struct conn {
  std::shared_ptr<WsConn> ws;
  Peer peer;           // from the hello; Addr and Inbound set by the node
  std::string dialer;  // device ID of the side that opened the connection
  bool pwa = false;    // the other end is a phone app (its hello had no port)
  std::string host;    // inbound: the Host header the other end used to reach us
  // A phone's replay, taken in the step that registered it: what relaying
  // remembered before then; everything later reaches it by forwarding.
  std::shared_ptr<const Message> welcomeLast;
  std::vector<Message> welcomeOffers;

  void cancel() const { ws->Cancel(); }
};

}  // namespace tandemly
