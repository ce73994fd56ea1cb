// Doubles of the Tolm tests: a relay that records what the gateway forwards,
// and a wake target that counts the data request socket's wake requests.
#ifndef TESTS_TOLM_TOLM_TEST_DOUBLES_H_
#define TESTS_TOLM_TOLM_TEST_DOUBLES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/weak_ptr.h"
#include "tolm/l2_data_req_socket.h"
#include "transport/ryl_relay_if.h"

namespace net {
namespace test {

// The records a gateway forwards, kept whole.
class RecordRelay : public RylRelayIf {
 public:
  struct Sent {
    bool datagram;
    uint32_t host;
    uint32_t target;
    std::string record;
  };
  int32_t Connect() override { return 0; }
  int32_t sendStream(uint32_t host, uint32_t target, const char* data, size_t length) override {
    sent.push_back({false, host, target, std::string(data, length)});
    return static_cast<int32_t>(length);
  }
  int32_t sendDatagram(uint32_t host, uint32_t target, const char* data, size_t length) override {
    sent.push_back({true, host, target, std::string(data, length)});
    return static_cast<int32_t>(length);
  }
  int32_t SendCtrlIndication(uint32_t, uint32_t, uint8_t, const char*, size_t) override {
    return -1;
  }
  int32_t SendRelayNotifyMsg(const char*, size_t) override { return -1; }
  RylQuicRelayEventHandleIf* relay_event_handle() const override { return nullptr; }
  std::vector<Sent> sent;
};

class CountingWakeTarget : public L2SendWakeTargetIf {
 public:
  void SendWakeUpBlockedReq(int32_t slave_index) override { slaves.push_back(slave_index); }
  base::WeakPtr<L2SendWakeTargetIf> weak() { return factory_.GetWeakPtr(); }
  std::vector<int32_t> slaves;

 private:
  base::WeakPtrFactory<L2SendWakeTargetIf> factory_{this};
};

}  // namespace test
}  // namespace net

#endif  // TESTS_TOLM_TOLM_TEST_DOUBLES_H_
