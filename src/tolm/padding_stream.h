// PaddingStream: stream 9 of a node. A connection that the "Padding/Mode"
// parameter selects (by work mode and layer) keeps the stream full of
// 1000-byte zero blocks, starting "Padding/DelayTm" seconds after the stream
// is bound and writing again whenever the stream can take more; the far side
// reads the filler off and discards it. Everything runs on the connection's
// loop.
#ifndef TOLM_PADDING_STREAM_H_
#define TOLM_PADDING_STREAM_H_

#include <cstdint>
#include <memory>
#include <set>

#include "base/time.h"
#include "quic/session/ryl_quic_data_stream.h"

namespace net {

class QuicEngine;

class PaddingStream : public RylQuicDataStream::CanWriteListener,
                      public std::enable_shared_from_this<PaddingStream> {
 public:
  static constexpr QuicStreamId kStreamId = 9;
  static constexpr int kFillerBlock = 1000;

  // |engine| may be null (nothing pads).
  PaddingStream(uint64_t connection_id, QuicEngine* engine);
  ~PaddingStream() override;
  PaddingStream(const PaddingStream&) = delete;
  PaddingStream& operator=(const PaddingStream&) = delete;

  // Whether padding |mode| selects connections of this work mode and layer.
  static bool ModeSelects(int32_t mode, int32_t work_mode, int32_t layer);
  // "DelayTm" seconds; a negative setting starts at once.
  static base::TimeDelta StartDelay();

  // Stream 9 was bound: kept (the first one only) while "Mode" is not 0, and
  // the delayed start posted when the mode selects this connection. The
  // start task does nothing once this object is gone.
  void SetStream(RylQuicDataStream* stream);
  // Writes filler until the stream takes less than a whole block.
  void dataSendCanWriteCb(QuicStreamId stream_id) override;
  // Filler from the peer, read off and dropped; left unread it would hold
  // the connection's window and stall every stream.
  void OnDataArrived(RylQuicDataStream* stream, int available);
  // Node reset: the stream is forgotten.
  void Reset();

  RylQuicDataStream* stream() const { return stream_; }

 private:
  const char* ModeName() const;

  uint64_t connection_id_;
  QuicEngine* quic_engine_;
  RylQuicDataStream* stream_ = nullptr;
  // Unkept streams whose filler was already logged.
  bool logged_unkept_ = false;
};

}  // namespace net

#endif  // TOLM_PADDING_STREAM_H_
