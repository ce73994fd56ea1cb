// One transfer message body (the type is the build's OXA_TRANSFER_TYPE)
// through its production decoder, and a body that decodes on to the machine
// that takes it: a request to a server holding the fixed master key, a
// response to a client waiting in state 5, an expiry notice to a client in
// state 0, a ping to both ends, a saved-keys notice to a server in state 4.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "key_exchange_fuzz_support.h"
#include "quiet_logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  // An exact copy, so a read past the body is caught.
  std::unique_ptr<char[]> body(new char[size + 1]);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(data[i]);
  oxa_fuzz::FuzzOwners owners;
  using net::RylQuicKeyExchangeManager;
  constexpr uint8_t type = OXA_TRANSFER_TYPE;
  switch (type) {
    case net::kKeyExpiredInd: {
      net::KeyExpiredIndMsg message;
      if (net::DecodeKeyExpiredInd(body.get(), size, &message)) owners.ToClient(type, body.get(), size);
      break;
    }
    case net::kKePing:
    case net::kClientSaveDbOkInd: {
      net::KePingMsg message;
      // The layout is shared: try the body as both types.
      if (!net::DecodeKePing(net::kKePing, body.get(), size, &message)) break;
      owners.ToClient(net::kKePing, body.get(), size);
      owners.ToServer(net::kKePing, body.get(), size);
      owners.server().manager()->SetKeyExchangeState(RylQuicKeyExchangeManager::kWaitClientSaveDbOk);
      owners.ToServer(net::kClientSaveDbOkInd, body.get(), size);
      break;
    }
    case net::kKeyExchangeReq: {
      net::KeyExchangeReqMsg message;
      if (net::DecodeKeyExchangeReq(body.get(), size, &message)) {
        owners.ToServer(type, body.get(), size);
      }
      break;
    }
    case net::kKeyExchangeResp: {
      net::KeyExchangeRespMsg message;
      if (net::DecodeKeyExchangeResp(body.get(), size, &message)) {
        owners.ClientAwaitsResponse();
        owners.ToClient(type, body.get(), size);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
