// The transport parameters an endpoint announces in its hello and the
// values received from its peer. Each parameter knows its tag, whether it
// is required, how to write itself into a handshake message and how to read
// the peer's value.
//
// In this system the client writes its configuration into its CHLO, but no
// side processes the peer's: ProcessPeerHello exists and works, yet nothing
// calls it, so negotiated() stays false and every endpoint uses its own
// values.
#ifndef NET_QUIC_QUIC_CONFIG_H_
#define NET_QUIC_QUIC_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

// Flow-control windows are never announced below this.
constexpr uint32_t kMinimumFlowControlSendWindow = 16384;

enum QuicConfigPresence : int32_t {
  PRESENCE_OPTIONAL = 0,
  PRESENCE_REQUIRED = 1,
};

enum HelloType {
  CLIENT,
  SERVER,
};

class QuicConfigValue {
 public:
  QuicConfigValue(QuicTag tag, QuicConfigPresence presence);
  virtual ~QuicConfigValue();

  virtual void ToHandshakeMessage(CryptoHandshakeMessage* out) const = 0;
  virtual QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                         HelloType hello_type, std::string* error_details) = 0;

 protected:
  QuicTag tag_;
  QuicConfigPresence presence_;
};

// Announces its maximum until negotiated, then the negotiated value; reads
// give the default until negotiated.
class QuicNegotiableUint32 : public QuicConfigValue {
 public:
  QuicNegotiableUint32(QuicTag tag, QuicConfigPresence presence);
  ~QuicNegotiableUint32() override;

  // |default_value| must not exceed |max|.
  void set(uint32_t max, uint32_t default_value);
  uint32_t GetUint32() const;
  bool negotiated() const { return negotiated_; }

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  // A server's value above our maximum is QUIC_INVALID_NEGOTIATED_VALUE;
  // otherwise the smaller of the two is taken.
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  bool negotiated_;
  uint32_t max_value_;
  uint32_t default_value_;
  uint32_t negotiated_value_;
};

class QuicFixedUint32 : public QuicConfigValue {
 public:
  QuicFixedUint32(QuicTag tag, QuicConfigPresence presence);
  ~QuicFixedUint32() override;

  bool HasSendValue() const { return has_send_value_; }
  // Logs an error and gives 0 when none was set.
  uint32_t GetSendValue() const;
  void SetSendValue(uint32_t value);
  bool HasReceivedValue() const { return has_receive_value_; }
  uint32_t GetReceivedValue() const;
  void SetReceivedValue(uint32_t value);

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  uint32_t send_value_;
  bool has_send_value_;
  uint32_t receive_value_;
  bool has_receive_value_;
};

class QuicFixedTagVector : public QuicConfigValue {
 public:
  QuicFixedTagVector(QuicTag tag, QuicConfigPresence presence);
  ~QuicFixedTagVector() override;

  bool HasSendValues() const { return has_send_values_; }
  QuicTagVector GetSendValues() const;
  void SetSendValues(const QuicTagVector& values);
  bool HasReceivedValues() const { return has_receive_values_; }
  QuicTagVector GetReceivedValues() const;
  void SetReceivedValues(const QuicTagVector& values);

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  QuicTagVector send_values_;
  bool has_send_values_;
  QuicTagVector receive_values_;
  bool has_receive_values_;
};

// One tag chosen from a list of possible values. QuicConfig has none.
class QuicNegotiableTag : public QuicConfigValue {
 public:
  QuicNegotiableTag(QuicTag tag, QuicConfigPresence presence);
  ~QuicNegotiableTag() override;

  // |default_value| must be among |possible_values|.
  void set(const QuicTagVector& possible_values, QuicTag default_value);
  QuicTag GetTag() const;
  bool negotiated() const { return negotiated_; }

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  bool negotiated_;
  QuicTag negotiated_tag_;
  QuicTagVector possible_values_;
  QuicTag default_value_;
};

class QuicConfig {
 public:
  QuicConfig();
  QuicConfig(const QuicConfig& other);
  QuicConfig& operator=(const QuicConfig& other);
  ~QuicConfig();

  void SetConnectionOptionsToSend(const QuicTagVector& connection_options);
  bool HasSendConnectionOptions() const;
  QuicTagVector SendConnectionOptions() const;
  bool HasReceivedConnectionOptions() const;
  QuicTagVector ReceivedConnectionOptions() const;
  // Seeds the received options locally (the gateway's way, since no peer
  // hello is processed). False when options were already received.
  bool SetInitialReceivedConnectionOptions(const QuicTagVector& tags);
  // Server: among the received options; client: among those to send.
  bool HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const;

  void SetIdleConnectionStateLifetime(QuicTime::Delta max_idle_connection_state_lifetime,
                                      QuicTime::Delta default_idle_conection_state_lifetime);
  QuicTime::Delta IdleConnectionStateLifetime() const;

  void SetSilentClose(bool silent_close);
  bool SilentClose() const;

  void SetMaxStreamsPerConnection(size_t max_streams, size_t default_streams);
  uint32_t MaxStreamsPerConnection() const;

  void set_max_time_before_crypto_handshake(QuicTime::Delta delta) {
    max_time_before_crypto_handshake_ = delta;
  }
  QuicTime::Delta max_time_before_crypto_handshake() const {
    return max_time_before_crypto_handshake_;
  }
  void set_max_idle_time_before_crypto_handshake(QuicTime::Delta delta) {
    max_idle_time_before_crypto_handshake_ = delta;
  }
  QuicTime::Delta max_idle_time_before_crypto_handshake() const {
    return max_idle_time_before_crypto_handshake_;
  }
  void set_max_undecryptable_packets(size_t count) { max_undecryptable_packets_ = count; }
  size_t max_undecryptable_packets() const { return max_undecryptable_packets_; }

  void SetBytesForConnectionIdToSend(uint32_t bytes);
  bool HasReceivedBytesForConnectionId() const;
  uint32_t ReceivedBytesForConnectionId() const;

  void SetInitialRoundTripTimeUsToSend(uint32_t rtt_us);
  bool HasInitialRoundTripTimeUsToSend() const;
  uint32_t GetInitialRoundTripTimeUsToSend() const;
  bool HasReceivedInitialRoundTripTimeUs() const;
  uint32_t ReceivedInitialRoundTripTimeUs() const;

  // Values below kMinimumFlowControlSendWindow are raised to it, with an
  // error log.
  void SetInitialStreamFlowControlWindowToSend(uint32_t window_bytes);
  uint32_t GetInitialStreamFlowControlWindowToSend() const;
  bool HasReceivedInitialStreamFlowControlWindowBytes() const;
  uint32_t ReceivedInitialStreamFlowControlWindowBytes() const;

  void SetInitialSessionFlowControlWindowToSend(uint32_t window_bytes);
  uint32_t GetInitialSessionFlowControlWindowToSend() const;
  bool HasReceivedInitialSessionFlowControlWindowBytes() const;
  uint32_t ReceivedInitialSessionFlowControlWindowBytes() const;

  void SetSocketReceiveBufferToSend(uint32_t window_bytes);
  bool HasReceivedSocketReceiveBuffer() const;
  uint32_t ReceivedSocketReceiveBuffer() const;

  // Both the idle lifetime and the stream limit are negotiated.
  bool negotiated() const;

  // ICSL, SCLS, MSPC, TCID, IRTT, SFCW, CFCW, SRBF, COPT, each when it has
  // something to send.
  void ToHandshakeMessage(CryptoHandshakeMessage* out) const;
  // Reads the values in the same order, stopping at the first error.
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details);

 private:
  void SetDefaults();

  QuicTime::Delta max_time_before_crypto_handshake_;
  QuicTime::Delta max_idle_time_before_crypto_handshake_;
  size_t max_undecryptable_packets_;
  QuicFixedTagVector connection_options_;
  QuicNegotiableUint32 idle_connection_state_lifetime_seconds_;
  QuicNegotiableUint32 silent_close_;
  QuicNegotiableUint32 max_streams_per_connection_;
  QuicFixedUint32 bytes_for_connection_id_;
  QuicFixedUint32 initial_round_trip_time_us_;
  QuicFixedUint32 initial_stream_flow_control_window_bytes_;
  QuicFixedUint32 initial_session_flow_control_window_bytes_;
  QuicFixedUint32 socket_receive_buffer_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_CONFIG_H_
