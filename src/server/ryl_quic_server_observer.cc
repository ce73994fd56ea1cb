/*
 * Passes session events straight to the server, in the calling thread and without queueing or
 * keeping any state between them. Stream resets and closes meet in one server method, told apart
 * by a flag, and a decrypter success joins the key exchange events under code 9.
 */
#include "server/ryl_quic_server_observer.h"

#include "server/ryl_quic_server.h"

namespace net {

void RylQuicServerObserver::onEvtConnected(bool ok, int /*error*/) { server_->onEvtConnected(ok); }

void RylQuicServerObserver::OnDataStreamCreated(RylQuicDataStream* stream) {
  server_->OnObservedDataStream(stream);
}

// Which side closed the session is not passed on; the server learns only the error.
void RylQuicServerObserver::OnSessionClosed(int error, bool /*from_peer*/) {
  server_->OnObservedSessionClosed(error);
}

void RylQuicServerObserver::OnConnectionTimeoutEvt(int error) {
  server_->OnConnectionTimeoutEvt(error);
}

void RylQuicServerObserver::OnStreamReset(int stream_id) {
  server_->OnObservedStreamGone(stream_id, true);
}

void RylQuicServerObserver::OnStreamClosed(int stream_id) {
  server_->OnObservedStreamGone(stream_id, false);
}

// The result is false whatever the server does with the reset, and the packet's contents are not
// handed over.
bool RylQuicServerObserver::OnPublicReset(const QuicPublicResetPacket& /*packet*/) {
  server_->OnObservedPublicReset();
  return false;
}

void RylQuicServerObserver::evtCHLOMessageIn() { server_->OnObservedChloIn(); }

void RylQuicServerObserver::OnPacketHopReceived(QuicPacketNumber new_number,
                                                QuicPacketNumber last_number) {
  server_->OnObservedPacketHop(new_number, last_number);
}

void RylQuicServerObserver::OnAlternativeDecrypterSuccess() { server_->HandleKeyExchangeEvent(9); }

void RylQuicServerObserver::OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet) {
  server_->OnUnableProcessPacket(error, packet);
}

void RylQuicServerObserver::OnCongestionWindowChange(QuicByteCount bytes) {
  server_->OnObservedCongestionWindow(bytes);
}

void RylQuicServerObserver::OnKeyExchangeEvent(int code) { server_->HandleKeyExchangeEvent(code); }

}  // namespace net
