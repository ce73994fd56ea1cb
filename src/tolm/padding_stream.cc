/*
 * Writes zero filler to a node's padding stream and throws away the filler that arrives on it.
 * SetStream keeps the first stream it is given, registers for its can-write calls and, where the
 * mode selects this connection, posts a delayed first call to dataSendCanWriteCb. That method
 * fills the stream until it takes no more, then waits to be called again. Reset forgets the
 * stream, after which SetStream can bind a new one.
 */
#include "tolm/padding_stream.h"

#include <sys/uio.h>

#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

// Filler content carries no meaning.
const char kZeros[PaddingStream::kFillerBlock] = {};

}  // namespace

PaddingStream::PaddingStream(uint64_t connection_id, QuicEngine* engine)
    : connection_id_(connection_id), quic_engine_(engine) {
  LOG(INFO) << "PaddingStream::PaddingStream, engine=" << static_cast<const void*>(engine)
            << " mode=" << ModeName();
}

// The stream belongs to its session, which may already be gone.
PaddingStream::~PaddingStream() = default;

const char* PaddingStream::ModeName() const {
  return quic_engine_ != nullptr ? quic_engine_->container()->GetModeName() : "";
}

bool PaddingStream::ModeSelects(int32_t mode, int32_t work_mode, int32_t layer) {
  struct Row {
    int32_t work_mode;
    int32_t layer;
  };
  // Padding modes 1 to 6.
  static constexpr Row kRows[] = {{UE_MODE, 1}, {UE_MODE, 2}, {APP_MODE, 1},
                                  {APP_MODE, 2}, {RYL_FGW, 1}, {RYL_BGW, 1}};
  // Modes count from 1 and rows from 0, so this range check also keeps the index inside the table.
  // Mode 3 reads kRows[2] and selects APP_MODE on layer 1 only.
  if (mode < 1 || mode > 6) return false;
  const Row& row = kRows[mode - 1];
  return row.work_mode == work_mode && row.layer == layer;
}

base::TimeDelta PaddingStream::StartDelay() {
  const int32_t seconds = oxa::param::Padding_DelayTm().value();
  // Seconds of an int32 times 10^6 fit an int64: the product cannot wrap.
  return base::TimeDelta::FromMicroseconds(seconds > 0 ? int64_t{seconds} * 1000000 : 0);
}

void PaddingStream::SetStream(RylQuicDataStream* stream) {
  const int32_t layer = quic_engine_ != nullptr ? quic_engine_->layer() : 0;
  LOG(INFO) << "PaddingStream::SetStream, mode=" << ModeName() << " layer=" << layer;
  const int32_t mode = oxa::param::Padding_Mode().value();
  // The null engine check has to come before ModeSelects below, whose arguments go through the
  // engine's container.
  if (mode == 0 || stream_ != nullptr || quic_engine_ == nullptr) return;
  stream_ = stream;
  stream_->SetCanWriteListener(this);
  if (!ModeSelects(mode, quic_engine_->container()->WorkMode(), layer)) return;
  LOG(INFO) << "PaddingStream::SetStream DoSend!";
  base::MessageLoop* loop = base::MessageLoop::current();
  // The task holds this object by weak reference: freed meanwhile, it does
  // nothing.
  PostGuarded(RunnerOf(loop), weak_from_this(), [this] { dataSendCanWriteCb(kStreamId); },
              StartDelay());
}

void PaddingStream::dataSendCanWriteCb(QuicStreamId stream_id) {
  VLOG(1) << "PaddingStream::dataSendCanWriteCb mode=" << ModeName();
  CHECK_EQ(stream_id, kStreamId) << "padding on another stream";
  // The delayed start can run after Reset has dropped the stream.
  if (stream_ == nullptr) return;
  int64_t total = 0;
  for (;;) {
    struct iovec iov = {const_cast<char*>(kZeros), sizeof(kZeros)};
    const int n = stream_->sendData(&iov, 1);
    if (n > 0) total += n;
    // A short write means the stream is full for now. If it takes 1000, 1000 and then 300 bytes,
    // the total is 2300 and the loop ends; an error value ends it too and is not added.
    if (n < kFillerBlock) break;
  }
  VLOG(1) << "\t Padding:  " << "\t " << connection_id_ << " \t Stream Sent: " << total
          << " bytes";
}

void PaddingStream::OnDataArrived(RylQuicDataStream* stream, int available) {
  if (available <= 0) return;
  // Filler is read from the stream passed in, not from stream_, so it is drained even where no
  // stream was kept; the flag limits the warning to one until Reset.
  if (stream_ == nullptr && !logged_unkept_) {
    logged_unkept_ = true;
    LOG(WARNING) << "PaddingStream connectionId=" << connection_id_
                 << ": the peer pads while this side does not, filler discarded";
  }
  // The readable bytes, not the count announced: a framed stream would
  // count heads apart.
  const int readable = static_cast<int>(stream->sequencer()->NumBytesCanRead());
  stream->MarkConsumed(readable);
  VLOG(1) << "================ Padding Stream Read =================" << readable << " bytes";
}

void PaddingStream::Reset() {
  stream_ = nullptr;
  logged_unkept_ = false;
}

}  // namespace net
