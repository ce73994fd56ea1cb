// A socket manager double for tests that never carry layer-two streams: the
// node's driver and control-stream calls do nothing.
#ifndef TESTS_SUPPORT_MANAGER_WITHOUT_STREAMS_H_
#define TESTS_SUPPORT_MANAGER_WITHOUT_STREAMS_H_

#include <cstdint>
#include <memory>

#include "transport/tolm_socket_manager_if.h"

namespace oxa_test {

// Gives each override an empty body, so a node can call its manager at will while nothing is
// recorded, forwarded or answered. It has no fields, so calls may come in any order and number. A
// test that must observe one of these calls has to override it in a subclass.
class ManagerWithoutStreams : public net::TolmSocketManagerIf {
 public:
  void SetHostIp(const net::IPEndPoint&) override {}
  void SocketIFUPNotify(uint64_t) override {}
  void onDataIn(net::tolmSocketNode*, net::RylQuicDataStream*, int) override {}
  void dataSendCanWrite(uint64_t, uint32_t) override {}
  void OnClosedStream(uint64_t, uint32_t) override {}
  void BlockSocketWrite(uint64_t, uint32_t) override {}
  void SocketCanWrite(uint64_t, uint32_t, int32_t) override {}
  void SocketBufferSendDone(uint64_t, uint32_t) override {}
  void ConnectionReset(uint64_t, uint32_t) override {}
  void ClearConnectionCtrlInforWithoutStream(uint64_t) override {}
  // The helper is taken by value and released on return, so no reference stays behind here.
  void AddSocketConnectionCtrlInfor(net::tolmSocketNode*,
                                    std::shared_ptr<net::ConnectInfoHelper>) override {}
  void OnSocketDataAvailable(net::tolmSocketNode*, uint32_t) override {}
};

}  // namespace oxa_test

#endif  // TESTS_SUPPORT_MANAGER_WITHOUT_STREAMS_H_
