#include "transport/transport_makers.h"

#include <utility>

namespace net {
namespace {

// Never destroyed: a loop thread may still make an object at exit.
TransportMakers& Table() {
  static TransportMakers* table = new TransportMakers();
  return *table;
}

}  // namespace

void SetTransportMakers(TransportMakers makers) { Table() = std::move(makers); }

const TransportMakers& GetTransportMakers() { return Table(); }

}  // namespace net
