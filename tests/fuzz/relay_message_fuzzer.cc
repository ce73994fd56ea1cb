// One received relay message type under a well-formed header: its reader,
// then the gateway's handling. Built once per type (RELAY_FUZZ_TYPES, a
// brace list); with several types the first input byte picks one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quiet_logging.h"
#include "relay_fuzz_support.h"
#include "server/relay_message.h"

namespace {

constexpr uint8_t kTypes[] = RELAY_FUZZ_TYPES;
constexpr size_t kTypeCount = sizeof(kTypes);

using relay_fuzz::Touch;

void Read(const net::RelayMessage& m) {
  switch (m.type()) {
    case net::RYL_RELAY_MSG_QUERY_HOST_RESP: {
      net::RelayQueryHostResp q;
      if (net::ReadQueryHostResp(m, &q) == net::QueryHostRead::kOk && q.key_material)
        Touch(q.key_material, static_cast<size_t>(q.key_material_length));
      break;
    }
    case net::RYL_RELAY_MSG_DATA_STREAM_IND:
    case net::RYL_RELAY_MSG_DATA_GRAM_IND: {
      net::RelayDataInd d;
      bool ok = m.type() == net::RYL_RELAY_MSG_DATA_STREAM_IND ? net::ReadDataStreamInd(m, &d)
                                                                : net::ReadDataGramInd(m, &d);
      if (ok) Touch(d.data, d.length);
      break;
    }
    case net::RYL_RELAY_MSG_CONTROL_INDICATIION: {
      net::RelayControlInd c;
      if (net::ReadControlIndication(m, &c)) Touch(c.data, c.length);
      break;
    }
    case net::RYL_RELAY_MSG_GW_REGI_RESP: {
      net::RelayGwRegiResp g;
      if (net::ReadGwRegiResp(m, &g)) Touch(g.capability, net::kGatewayCapabilitySize);
      break;
    }
    default: {
      net::RelayAnswer a;
      net::ReadRelayAnswer(m, &a);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused and dropped messages are logged one line each.
  oxa_fuzz::QuietLogging();
  uint8_t type = kTypes[0];
  if (kTypeCount > 1) {
    if (size < 1) return 0;
    type = kTypes[data[0] % kTypeCount];
    ++data;
    --size;
  }
  if (size > net::kRelayMaxPayload) size = net::kRelayMaxPayload;
  // Only the payload's own bytes are readable: no slack behind it.
  auto message = std::make_unique<net::RelayMessage>(1, type, static_cast<uint16_t>(size));
  if (size > 0) memcpy(message->payload(), data, size);
  Read(*message);
  // Every message names its host first: in the table, the handling goes as
  // far as the grouping and forwarding of data, which must stay within it.
  net::RylRelayCtrl* ctrl = FuzzRelayCtrl();
  const uint32_t host = size >= 4 ? net::ReadBe32(data) : 0;
  ctrl->AddHost(host);
  if (ctrl->ProcessAndForwardPacket(&message, 0)) message.reset();
  ctrl->SendRelayBufferDataToQuic();
  // Reason 2 sends nothing; the table stays small.
  ctrl->HandleDeleteHostReqFromHandler(0, host, 2);
  ctrl->HandleDeleteHostReqFromHandler(0, 0x10000000u | host, 2);
  return 0;
}
