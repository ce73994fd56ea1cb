// What the key exchange manager needs of the connection object that owns
// it, on either end. The manager reaches its owner only through these
// calls, so the gateway's server connection (a library above this one) and
// in-memory test owners drive the same production machines. All calls run
// on the owning connection's loop.
#ifndef CLIENT_RYL_KEY_EXCHANGE_OWNER_H_
#define CLIENT_RYL_KEY_EXCHANGE_OWNER_H_

#include <cstdint>
#include <string_view>

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class QuicClock;

class RylKeyExchangeOwnerIf {
 public:
  virtual ~RylKeyExchangeOwnerIf() = default;

  // Writes one transfer message (type, body) on the connection's stream 10;
  // a connection without that stream logs and drops it.
  virtual void SendTransferMessage(uint8_t type, const char* body, int32_t length) = 0;
  // Install a 16-byte key as the connection's encrypter or alternative
  // decrypter; false when the key did not take. With null encryption
  // configured they do nothing.
  virtual bool ResetEncrypter(std::string_view key) = 0;
  virtual bool ResetAlternativeDecrypter(std::string_view key) = 0;
  // Sets the idle time-out, and the overall time-out from the manager's
  // remaining validity.
  virtual void SetConnectionTimeout(int32_t idle_seconds) = 0;
  // Treats the connection as timed out with the given QUIC error (25).
  virtual void OnConnectionTimeoutEvt(int32_t error) = 0;
  // A key save to the database failed.
  virtual void OnSaveDBError() = 0;

  // The connection's id, as the database keys its rows.
  virtual uint64_t GetConnectionId() const = 0;
  // The device's host id on this connection: the client's own, or the one
  // its CHLO gave (option 3) on the server.
  virtual uint32_t GetHostId() const = 0;
  // The layer of the owner's QUIC engine, 1 or 2.
  virtual int32_t GetLayer() const = 0;
  // The engine's database; never null.
  virtual oxa::DatabaseServiceIf* GetDatabase() const = 0;
  // The helper clock the connection's alarms run on.
  virtual const QuicClock* GetClock() const = 0;
};

// The client connection as its key exchange manager sees it. RylQuicClient
// implements it.
class RylKeyExchangeClientIf : public RylKeyExchangeOwnerIf {
 public:
  ~RylKeyExchangeClientIf() override = default;

  // A renewal committed its keys (saved, the server told). A connection
  // whose server proof failed is reported up only from here.
  virtual void OnKeyExchangeCommitted() = 0;
};

}  // namespace net

#endif  // CLIENT_RYL_KEY_EXCHANGE_OWNER_H_
