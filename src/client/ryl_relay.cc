#include "client/ryl_relay.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/logging.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// Stands in for the relay control connection until the relay-control area
// supplies it: every call fails, so no send is reported as done.
class InterimRylRelayCtrl : public RylRelayCtrlIf {
 public:
  int32_t Connect() override { return Refuse("Connect"); }
  int32_t SendData(int32_t, uint32_t, uint32_t, const char*, size_t) override {
    return Refuse("SendData");
  }
  int32_t SendLayerOneMsgReq(int32_t, const char*, size_t) override {
    return Refuse("SendLayerOneMsgReq");
  }
  void SetRelayEventHandle(RylQuicRelayEventHandleIf*) override {}

 private:
  static int32_t Refuse(const char* operation) {
    LOG(ERROR) << "RylRelayCtrl::" << operation << ": relay control connection not built";
    return -1;
  }
};

RylRelayCtrlMaker& Maker() {
  // Never destroyed: a loop thread may still build a relay at exit.
  static RylRelayCtrlMaker* maker = new RylRelayCtrlMaker();
  return *maker;
}

}  // namespace

void SetRylRelayCtrlMaker(RylRelayCtrlMaker maker) { Maker() = std::move(maker); }

RelayControl MakeRelayControl(RylQuicSocketSystem* system, QuicEngine* engine) {
  RelayControl control;
  if (Maker()) control = Maker()(system, engine);
  if (!control.ctrl) control.ctrl = std::make_unique<InterimRylRelayCtrl>();
  return control;
}

RylRelay::RylRelay(QuicEngine* engine)
    : system_(engine->container()), control_(MakeRelayControl(system_, engine)) {
  control_.ctrl->SetRelayEventHandle(control_.events.get());
}

RylRelay::~RylRelay() {
  // The event handling first, then the control connection that reports to
  // it; the connection lets go of the handling before it goes.
  control_.ctrl->SetRelayEventHandle(nullptr);
  control_.events.reset();
  control_.ctrl.reset();
}

const char* RylRelay::ModeName() const { return system_->GetModeName(); }

int32_t RylRelay::Connect() { return control_.ctrl->Connect(); }

int32_t RylRelay::SendCtrlIndication(uint32_t origin_host_id, uint32_t target_host_id,
                                     uint8_t type, const char* data, size_t length) {
  // The frame's length field carries data + 9 in 16 bits.
  if (length > 0xFFFF - 9 || (length > 0 && data == nullptr)) {
    LOG(ERROR) << "RylRelay::SendCtrlIndication type=" << static_cast<int>(type)
               << " datalen=" << length << " refused";
    return -1;
  }
  // The relay control copies the user data with the record before it
  // returns.
  RelayControlIndRecord record;
  record.frame_length = static_cast<uint16_t>(length + 9);
  record.target_host_id = target_host_id;
  record.origin_host_id = origin_host_id;
  record.indication_type = type;
  record.user_data_len = static_cast<uint16_t>(length);
  record.user_data = length > 0 ? data : nullptr;
  VLOG(1) << "RylRelay::SendCtrlIndication from " << ModeName() << " type "
          << static_cast<int>(type);
  return control_.ctrl->SendLayerOneMsgReq(kRelayRequestControlInd,
                                           reinterpret_cast<const char*>(&record), sizeof(record));
}

int32_t RylRelay::SendRelayNotifyMsg(const char* /*data*/, size_t length) {
  LOG(ERROR) << "RylRelay::SendRelayNotifyMsg datalen=" << length
             << ": relay notify sender not built, not sent";
  return -1;
}

int32_t RylRelay::sendStream(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                             size_t length) {
  VLOG(1) << "RylRelay::sendStream from " << ModeName();
  return control_.ctrl->SendData(RYL_RELAY_MSG_DATA_STREAM_IND, source_host_id, target_host_id,
                                 data, length);
}

int32_t RylRelay::sendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                               size_t length) {
  VLOG(1) << "RylRelay::sendDatagram from " << ModeName();
  return control_.ctrl->SendData(RYL_RELAY_MSG_DATA_GRAM_IND, source_host_id, target_host_id, data,
                                 length);
}

int32_t RylRelay::sendData(int32_t type, const char* data, size_t length) {
  VLOG(1) << "RylRelay::sendData from " << ModeName() << " type " << type;
  return control_.ctrl->SendLayerOneMsgReq(type, data, length);
}

MadeRelay MakeRylRelay(QuicEngine* engine) {
  auto relay = std::make_unique<RylRelay>(engine);
  RylRelay* object = relay.get();
  return MadeRelay{std::move(relay), object};
}

}  // namespace net
