// Control indications on stream 2 of a node: short typed messages between a
// device and its gateway, or between two hosts through their gateways.
//
// Frame, little-endian, frames back to back with nothing between them:
//
//   0      2              6              10     11
//   +------+--------------+--------------+------+----------------+
//   | len  | target host  | host (sender)| type | data (len - 9) |
//   +------+--------------+--------------+------+----------------+
//
// CtrlIndPacketSequence reassembles frames from the stream's bytes;
// CtrlIndicationHandleDispatch writes frames and hands each whole one to the
// handler of its type (client work modes) or to the gateway's server
// endpoint and relay (gateway work modes). Reading and dispatch run on the
// node's protocol run time; the handler table may be changed from any
// thread.
#ifndef TOLM_CTRL_INDICATION_DISPATCH_H_
#define TOLM_CTRL_INDICATION_DISPATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tolm/packet_chunk_queue.h"
#include "transport/ctrl_indication_handle_dispatch_if.h"

namespace net {

class QuicEngine;
class RylQuicDataStream;
class tolmSocketNode;

// Indication types the engines speak.
inline constexpr uint8_t RYL_CONTROL_IND_AUTH_L2_REQ = 64;
inline constexpr uint8_t RYL_CONTROL_IND_HOST_PROHIBITED = 65;
inline constexpr uint8_t RYL_CONTROL_ADD_MULTIHOST_REQ = 66;
inline constexpr uint8_t RYL_CONTROL_ADD_MULTIHOST_RSP = 67;
inline constexpr uint8_t RYL_CONTROL_IND_DEVICE_INFO_REQ = 68;
inline constexpr uint8_t RYL_CONTROL_IND_DEVICE_INFO_RESP = 69;
inline constexpr uint8_t RYL_CONTROL_IND_RELAY_NOTIFY_MSG = 81;

// The log name of a type; "NULL" for a type without one.
const char* CtrlIndicationTypeName(int type);

// One whole frame; |data| is valid only while it is being dispatched.
struct CtrlIndicationFrame {
  uint16_t length = 0;
  uint32_t target_host_id = 0;
  uint32_t host_id = 0;
  uint8_t type = 0;
  const char* data = nullptr;
  uint16_t data_length = 0;
};

class CtrlIndPacketSequence {
 public:
  // The head: length, target host id, host id, type.
  static constexpr size_t kHeadSize = 11;
  // The length field counts the head after itself.
  static constexpr uint16_t kMinLength = 9;

  enum class Step {
    kNeedMore,      // wait for more bytes
    kProgress,      // bytes were taken (a frame may have been dispatched)
    kFramingError,  // a length below 9: every buffered byte was dropped
  };

  // |deliver| takes every whole frame, in stream order.
  using FrameSink = void (*)(void* context, const CtrlIndicationFrame& frame);
  CtrlIndPacketSequence(FrameSink deliver, void* context);
  CtrlIndPacketSequence(const CtrlIndPacketSequence&) = delete;
  CtrlIndPacketSequence& operator=(const CtrlIndPacketSequence&) = delete;

  void put_data_in(std::unique_ptr<char[]> block, size_t length);
  // One parser step.
  Step doParse();

  size_t buffered_bytes() const { return blocks_.buffered_bytes(); }
  bool frame_in_progress() const { return frame_ != nullptr; }

 private:
  struct Frame {
    CtrlIndicationFrame head;
    std::unique_ptr<char[]> data;
  };

  std::unique_ptr<Frame> frame_;
  size_t data_read_ = 0;
  FrameSink deliver_;
  void* context_;
  PacketChunkQueue blocks_;
};

class CtrlIndicationHandleDispatch : public CtrlIndicationHandleDispatchIf {
 public:
  // The largest data a frame carries: its length field holds data + 9.
  static constexpr int32_t kMaxDataLength = 0xFFFF - CtrlIndPacketSequence::kMinLength;

  // |node| owns the dispatcher; |engine| may be null (client mode 0).
  CtrlIndicationHandleDispatch(tolmSocketNode* node, QuicEngine* engine);
  ~CtrlIndicationHandleDispatch() override;
  CtrlIndicationHandleDispatch(const CtrlIndicationHandleDispatch&) = delete;
  CtrlIndicationHandleDispatch& operator=(const CtrlIndicationHandleDispatch&) = delete;

  // Stream 2 was bound: sending becomes possible.
  void SetStream(RylQuicDataStream* stream) { stream_ = stream; }
  RylQuicDataStream* stream() const { return stream_; }

  void RegisterIndicationHandle(int32_t type,
                                std::shared_ptr<UeCtrlIndicationHandler> handler) override;
  void UnregisterIndicationHandle(int32_t type, const UeCtrlIndicationHandler* handler) override;
  void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                          const char* data, int32_t length) override;

  // Data arrived on stream 2: reads all of it and dispatches every whole
  // frame. A framing error closes the connection with
  // QUIC_INVALID_STREAM_DATA: every later frame would be read from the
  // middle of one, and stream 2 cannot be reopened on a live connection.
  void OnDataArrived(RylQuicDataStream* stream);

  // Client work modes: to the handler of the frame's type, when the frame
  // is addressed to this connection's host (or to 0, the gateway's own
  // answers).
  void OnPacketOnClientEndPoint(const CtrlIndicationFrame& frame);
  // Gateway work modes: only frames whose sender is the host the
  // connection verified; 66 to the server endpoint, 81 to the relay's
  // notify sender, every other type forwarded through the relay.
  void OnPacketOnGateway(const CtrlIndicationFrame& frame);

  // Node reset: a new empty reader, the stream forgotten; the handlers stay.
  void Reset();

  const CtrlIndPacketSequence& reader() const { return *reader_; }

 private:
  static void Deliver(void* self, const CtrlIndicationFrame& frame);
  int32_t WorkMode() const;
  const char* ModeName() const;

  tolmSocketNode* node_;
  RylQuicDataStream* stream_ = nullptr;
  QuicEngine* quic_engine_;
  std::unique_ptr<CtrlIndPacketSequence> reader_;
  // Set by a framing error: the connection is closing, nothing more is
  // parsed until the node is reset.
  bool framing_failed_ = false;
  std::mutex handlers_lock_;
  std::unordered_map<int32_t, std::shared_ptr<UeCtrlIndicationHandler>> handlers_;
};

}  // namespace net

#endif  // TOLM_CTRL_INDICATION_DISPATCH_H_
