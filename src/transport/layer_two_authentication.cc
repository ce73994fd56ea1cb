/*
 * Runs the device's side of a provisioning exchange with an application server: a request that
 * proves the PIN code and carries a fresh public key, a response that yields the master key, the
 * encrypted device information, and a confirmation checked with that key. Each exchange has a
 * serial and a stage, guarded by lock_. A handler copies the state with Take, works outside lock_
 * while work_lock_ holds the other handler back, then moves on with Resume or ends with Finish.
 * Both compare the serial, so work for a superseded exchange can neither go on nor answer twice.
 */
#include "transport/layer_two_authentication.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "device/db/database_service_if.h"
#include "device/provision/device_info.h"
#include "engine/registered_parameters.h"
#include "engine/util/json_map.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "transport/ctrl_indication_handle_dispatch_if.h"
#include "transport/ryl_client_layer_one_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {

namespace {

constexpr size_t kNonceSize = 32;
constexpr size_t kMaxPublicKey = 32;
constexpr size_t kMaxAppIdLen = 64;
constexpr size_t kMaxPinIdLen = 64;
constexpr size_t kMaxEmailLen = 255;
// Exactly the room the plaintext leaves for the record, 751 - 319 = 432; a record of another size
// is refused before the request is built.
constexpr size_t kDeviceRecordSize = 432;

// The authentication request.
constexpr size_t kReqNonceAt = 12;
constexpr size_t kReqKeyLengthAt = 48;
constexpr size_t kReqKeyAt = 50;
constexpr size_t kReqAppIdAt = 84;
constexpr size_t kReqPinIdAt = 148;
constexpr size_t kReqAuthLengthAt = 340;
constexpr size_t kReqFixed = 344;
// The authentication response.
constexpr size_t kRespHead = 12;
constexpr size_t kRespSuiteAt = 12;
constexpr size_t kRespNonceAt = 16;
constexpr size_t kRespKeyLengthAt = 52;
constexpr size_t kRespKeyAt = 54;
constexpr size_t kRespAuthLengthAt = 216;
constexpr size_t kRespFixed = 220;
// The device information plaintext.
constexpr size_t kPlainSize = 847;
// The plaintext parts lie end to end: user name from 64 to 319, record to 751, then three 32-byte
// nonces that finish at 847, which is kPlainSize. Changing one size moves every offset behind it.
constexpr size_t kPlainUserAt = 64;
constexpr size_t kPlainRecordAt = 319;
constexpr size_t kPlainInfoNonceAt = 751;
constexpr size_t kPlainKtNonceAt = 783;
constexpr size_t kPlainKaNonceAt = 815;
// The device information, version 1, and the confirmation.
constexpr size_t kInfoV1LengthAt = 136;
constexpr size_t kInfoV1Fixed = 140;
constexpr size_t kConfirmV1LengthAt = 140;
constexpr size_t kConfirmV1Fixed = 144;
constexpr size_t kConfirmV2LengthAt = 12;
constexpr size_t kConfirmV2Fixed = 16;

// Fills host_key in a successful answer. It is a fixed text, not key material; the derived keys go
// only to the databases.
constexpr char kSuccessHostKey[] = "no_longer_use";

// The caller checks that four bytes are there. Reading as unsigned char keeps bytes above 127 from
// sign-extending; 02 01 00 00 gives 258.
uint32_t Le32(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Only the public key lengths are big-endian, the other integers here are little-endian: 00 20
// gives 32.
uint16_t Be16(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void PutLe32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}
void PutBe16(std::string* bytes, size_t at, uint16_t value) {
  (*bytes)[at] = static_cast<char>(value >> 8);
  (*bytes)[at + 1] = static_cast<char>(value);
}
// Overwrites in place and keeps the total size, provided the value ends within the string; past
// the end, replace would grow it and break the layout.
void Put(std::string* bytes, size_t at, std::string_view value) {
  bytes->replace(at, value.size(), value.data(), value.size());
}

// Lengths first, then the bytes in constant time.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Clearing alone would leave the bytes in the buffer, and a plain memset before it could be
// optimised away, hence OPENSSL_cleanse.
void Wipe(std::string* secret) {
  if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
}

// A 32-bit payload field as the 262 code it is.
int32_t AsCode(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

// What one exchange fixed at its request; shared with the handlers that
// work outside the lock.
struct LayerTwoAuthentication::Snapshot {
  // Filled once by the request and const afterwards, so the handlers read it without lock_. Copies
  // of a snapshot share it, and the PIN code is wiped when the last of them goes.
  struct Fixed {
    ~Fixed() { Wipe(&pin_code); }
    uint32_t host_id = 0;
    uint32_t appserver_id = 0;
    int32_t ue_id = 0;
    std::string pin_code;
    std::string application_id;
    std::string username;
    std::string pin_id;
    // Raw bytes of the request's DeviceInfo; stays empty when the request has none, which the size
    // check then refuses.
    std::string device_record;
    std::string device_info_json;
    oxa::DatabaseServiceIf* db = nullptr;
    std::vector<std::shared_ptr<oxa::DatabaseServiceIf>> sub_dbs;
  };
  // Tells this exchange from a later one; Finish, Resume and Current do nothing for a serial that
  // is no longer the installed one.
  uint64_t serial = 0;
  std::shared_ptr<const Fixed> fixed;
  std::shared_ptr<const Curve25519KeyExchange> key_pair;
  // Goes out only inside the encrypted plaintext and is an input of the auth data expected in the
  // confirmation.
  std::string device_info_nonce;
  // The encrypted plaintext, kept after the version 2 send because a server that asks for version
  // 1 gets the same ciphertext again.
  std::string c1;
};

// The stage runs kWaitAuthResp, kWorking, kWaitConfirm, kWorking, kAnswered. kWorking means a
// handler holds a snapshot, so a repeated message of the same type is dropped by Take meanwhile.
struct LayerTwoAuthentication::Exchange {
  Stage stage = Stage::kWaitAuthResp;
  Snapshot state;
};

// The layer-one engine is not owned and is used at each Send, so it has to be non-null and outlive
// the exchanges.
LayerTwoAuthentication::LayerTwoAuthentication(RylClientLayerOneEngine* layer_one, Hooks hooks)
    : layer_one_(layer_one), hooks_(std::move(hooks)) {}

LayerTwoAuthentication::~LayerTwoAuthentication() {
  // The list is swapped out under lock_ and the sockets are called without it, so no call into a
  // dispatcher runs with lock_ held.
  std::vector<std::pair<CtrlIndicationHandleDispatchIf*, int32_t>> registered;
  {
    std::lock_guard<std::mutex> lock(lock_);
    registered.swap(registered_);
  }
  for (const auto& [socket, type] : registered) {
    socket->UnregisterIndicationHandle(type, handler_.get());
  }
}

// Has to come before the first request: Send refuses while no handler is set, and the exchange
// would end with kEapLocalFailure.
void LayerTwoAuthentication::SetIndicationHandler(
    std::shared_ptr<UeCtrlIndicationHandler> handler) {
  handler_ = std::move(handler);
}

// Registers the handler for the answer's type first and sends second, so the answer cannot arrive
// before there is someone to take it. True means the frame was handed to the layer-one engine, not
// that it reached the server.
bool LayerTwoAuthentication::Send(int32_t ue_id, int32_t answer_type, int32_t type,
                                  uint32_t target, const std::string& payload) {
  CtrlIndicationHandleDispatchIf* socket = nullptr;
  // A ue id of 0, or one that is no longer the current one, is refused before anything is
  // registered.
  if (ue_id == 0 || ue_id != hooks_.ue_id() || handler_ == nullptr ||
      !layer_one_->RegisterCtrlIndicationHandle(ue_id, 1, answer_type, handler_, &socket)) {
    LOG(ERROR) << "QuicClientSystem: no control-indication channel for ue " << ue_id
               << ", type " << type << " not sent";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    const std::pair<CtrlIndicationHandleDispatchIf*, int32_t> entry(socket, answer_type);
    // Repeated sends over the same socket and answer type keep one entry, so the destructor
    // unregisters each pair once.
    if (std::find(registered_.begin(), registered_.end(), entry) == registered_.end()) {
      registered_.push_back(entry);
    }
  }
  layer_one_->SendCtrlInidicationFromClient(ue_id, 1, type, static_cast<int32_t>(target),
                                            payload.data(), static_cast<int32_t>(payload.size()));
  return true;
}

// Ends the exchange with its one answer. The stage changes under lock_, so of two callers with the
// same serial only the first answers; the hook runs after lock_ is released and may therefore call
// back into code that takes it.
void LayerTwoAuthentication::Finish(uint64_t serial, int32_t code, const std::string& host_key) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (exchange_ == nullptr || exchange_->state.serial != serial ||
        exchange_->stage == Stage::kAnswered) {
      return;
    }
    exchange_->stage = Stage::kAnswered;
    // The exchange's own key pair goes now (its destructor wipes it).
    exchange_->state.key_pair.reset();
    Wipe(&exchange_->state.c1);
  }
  LOG(INFO) << "QuicClientSystem::SendEapAuthenticateResp error_code: " << code;
  auto answer = std::make_shared<oxa::OXAEventEapAuthenticateResp>(code);
  answer->host_key = host_key;
  hooks_.answer(answer);
}

// Claims the exchange for one handler: checks stage and sender, sets kWorking and copies the state
// out, all under one hold of lock_. On false the stage is unchanged, so a stray message does not
// end the wait for the right one.
bool LayerTwoAuthentication::Take(Stage wanted, int32_t type, int32_t target, int32_t sender,
                                  Snapshot* out) {
  std::lock_guard<std::mutex> lock(lock_);
  if (exchange_ == nullptr || exchange_->stage != wanted) {
    LOG(ERROR) << "QuicClientSystem::HandleCtrlIndication type " << type << " from sender "
               << sender << " to target " << target
               << " while no exchange waits for it, dropped";
    return false;
  }
  if (static_cast<uint32_t>(sender) != exchange_->state.fixed->appserver_id) {
    LOG(ERROR) << "QuicClientSystem::HandleCtrlIndication type " << type << " from sender "
               << sender << " to target " << target << " is not from the application server "
               << exchange_->state.fixed->appserver_id << ", dropped";
    return false;
  }
  exchange_->stage = Stage::kWorking;
  *out = exchange_->state;
  return true;
}

// Hands the exchange back from kWorking to a waiting stage, with the update applied under the same
// lock. False means it was answered or replaced during the work; the caller then just stops, as
// the answer has already gone out.
bool LayerTwoAuthentication::Resume(uint64_t serial, Stage stage,
                                    const std::function<void(Exchange&)>& update) {
  std::lock_guard<std::mutex> lock(lock_);
  if (exchange_ == nullptr || exchange_->state.serial != serial ||
      exchange_->stage != Stage::kWorking) {
    return false;
  }
  if (update) update(*exchange_);
  exchange_->stage = stage;
  return true;
}

// A look without a change of stage, used before each round of saves so that an exchange already
// superseded stores no keys.
bool LayerTwoAuthentication::Current(uint64_t serial) {
  std::lock_guard<std::mutex> lock(lock_);
  return exchange_ != nullptr && exchange_->state.serial == serial &&
         exchange_->stage == Stage::kWorking;
}

// --- Request ---

void LayerTwoAuthentication::HandleEapAuthenticateReq(
    const oxa::OXAEventEapAuthenticateReq& request) {
  LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleEapAuthenticateReq";
  // A request that replaces a waiting one answers it first: the endpoint
  // relies on one 262 for each 261.
  uint64_t superseded = 0;
  // The serial is drawn before the checks below, but the exchange is installed only once its
  // payload is complete.
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (exchange_ != nullptr && exchange_->stage != Stage::kAnswered) {
      superseded = exchange_->state.serial;
    }
    serial = next_serial_++;
  }
  // 0 stands for no waiting exchange, so a real serial must not be 0. Finish is called out here
  // because it takes lock_ itself.
  if (superseded != 0) {
    LOG(ERROR) << "QuicClientSystem::HandleEapAuthenticateReq: a new request supersedes the "
                  "waiting exchange, answered "
               << kEapLocalFailure;
    Finish(superseded, kEapLocalFailure);
  }

  auto fixed = std::make_shared<Snapshot::Fixed>();
  fixed->host_id = request.host_id;
  fixed->appserver_id = request.appserver_id;
  fixed->ue_id = static_cast<int32_t>(request.host_id);
  fixed->pin_code = request.pinCode;
  fixed->application_id = request.application_id;
  fixed->username = request.username;
  fixed->pin_id = request.eap_pin_id;
  fixed->device_info_json = request.deviceInfoJson;
  if (request.deviceInfo != nullptr) {
    fixed->device_record.assign(reinterpret_cast<const char*>(request.deviceInfo.get()),
                                sizeof(oxa::DeviceInfo));
  }
  fixed->db = hooks_.device_database();
  fixed->sub_dbs = hooks_.sub_process_databases();

  Snapshot state;
  state.serial = serial;
  // Answers directly and not through Finish, which knows only an installed exchange; up to the
  // install further down, this request has none.
  auto answer_now = [&](const char* why) {
    LOG(ERROR) << "QuicClientSystem::HandleEapAuthenticateReq: " << why << ", answered "
               << kEapLocalFailure;
    auto answer = std::make_shared<oxa::OXAEventEapAuthenticateResp>(kEapLocalFailure);
    hooks_.answer(answer);
  };
  // A value of the full field size is refused too, so at least one NUL stays behind it: 63
  // characters fit the 64-byte id fields, and 254 the 255-byte user name.
  if (fixed->application_id.size() >= kMaxAppIdLen) return answer_now("application id too long");
  if (fixed->pin_id.size() >= kMaxPinIdLen) return answer_now("PIN id too long");
  if (fixed->username.size() >= kMaxEmailLen) return answer_now("user name too long");
  if (fixed->device_record.size() != kDeviceRecordSize) return answer_now("no device record");
  if (fixed->db == nullptr) return answer_now("no device database");

  // CreateL2AuthReqV1.
  LOG(INFO) << "QuicClientSystem::CreateL2AuthReqV1";
  // The pair is made new for each exchange and kept in its state, since the response is agreed
  // against the private half of the very key sent here.
  std::shared_ptr<const Curve25519KeyExchange> pair = RylQuicEncrypterIF::CreateRenewalKeyExchange();
  if (pair == nullptr) return answer_now("no key pair");
  const std::string_view public_key = pair->GetPublicValue();
  // A longer key would run from offset 50 into the application id at 84; this ends the process
  // rather than build such a payload.
  CHECK(public_key.size() <= kMaxPublicKey) << "device_pub_key.size() <= CURVE_PUBLIC_KEY_LENGTH";
  LOG(INFO) << "device_pub_key size: " << public_key.size();
  std::string device_nonce;
  if (!RylQuicEncrypterIF::GetRandom(kNonceSize, &device_nonce)) return answer_now("no random");
  LOG(INFO) << "device_nonce size: " << kNonceSize;
  std::string proof;
  // The proof covers host id, PIN code, nonce and public key, so the payload must carry this same
  // nonce and key.
  if (!RylQuicEncrypterIF::GenerateDeviceAuthDataForProvision(fixed->host_id, fixed->pin_code,
                                                              device_nonce, public_key, &proof)) {
    return answer_now("no device auth data");
  }
  // Zero-filled, so gaps and the unused tails of the text fields go out as NULs. The proof follows
  // the fixed part: 32 bytes of proof make 344 + 32 = 376.
  std::string payload(kReqFixed + proof.size(), '\0');
  PutLe32(&payload, 0, fixed->host_id);
  PutLe32(&payload, 4, 1);
  Put(&payload, kReqNonceAt, device_nonce);
  PutBe16(&payload, kReqKeyLengthAt, static_cast<uint16_t>(public_key.size()));
  Put(&payload, kReqKeyAt, public_key);
  Put(&payload, kReqAppIdAt, fixed->application_id);
  Put(&payload, kReqPinIdAt, fixed->pin_id);
  PutLe32(&payload, kReqAuthLengthAt, static_cast<uint32_t>(proof.size()));
  Put(&payload, kReqFixed, proof);

  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, "DeviceProvisionHandler", "LayerOneEngine",
      "HandleEapAuthenticateRequest ,target host=%d,buflen=%d",
      static_cast<int32_t>(fixed->appserver_id), static_cast<int32_t>(proof.size()));

  state.fixed = fixed;
  state.key_pair = std::move(pair);
  {
    // Installed before the send, because Take drops a response that finds no exchange waiting.
    std::lock_guard<std::mutex> lock(lock_);
    exchange_ = std::make_unique<Exchange>();
    exchange_->state = state;
  }
  LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::SendL2AuthReq";
  if (!Send(fixed->ue_id, kAuthIndication, kAuthIndication, fixed->appserver_id, payload)) {
    Finish(serial, kEapLocalFailure);
  }
}

// --- Response ---

void LayerTwoAuthentication::HandleL2AuthResp(int32_t target, int32_t sender,
                                              const char* payload, int32_t length) {
  // Held for the whole handler, so response and confirmation are never worked on at once. It is
  // taken before lock_, and new code must keep that order. The request does not take it and can
  // supersede the exchange during this work.
  std::lock_guard<std::mutex> work(work_lock_);
  Snapshot state;
  if (!Take(Stage::kWaitAuthResp, kAuthIndication, target, sender, &state)) return;
  // A null payload or a length of 0 or less becomes an empty view, which the size check below
  // refuses.
  const std::string_view bytes(payload, length > 0 && payload != nullptr ? length : 0);
  if (bytes.size() < kRespHead) {
    LOG(ERROR) << "QuicClientSystem::HandleL2AuthResp payload of " << bytes.size()
               << " bytes, too short";
    return Finish(state.serial, kEapServerProofFailed);
  }
  const uint32_t host_id = Le32(bytes, 0);
  const uint32_t version = Le32(bytes, 4);
  const uint32_t result = Le32(bytes, 8);
  // Tested before the version and the full size, so a refusal that carries only the 12 head bytes
  // still passes the server's own code on.
  if (result != 0) {
    LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleL2AuthResp" << "resp->host_id: "
              << host_id << ", resp->version: " << version << ", result: " << AsCode(result);
    return Finish(state.serial, AsCode(result));
  }
  if (version != 1) return Finish(state.serial, kEapBadResponseVersion);
  LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleL2AuthResp" << "resp->host_id: "
            << host_id;
  ContinueAfterResponse(state, bytes);
}

// Works in a strict order: check the proof, agree on the master key, store it, derive and store
// the two further keys, then encrypt and send. Each failing step ends the exchange, and nothing is
// stored before the proof holds.
void LayerTwoAuthentication::ContinueAfterResponse(const Snapshot& state,
                                                   std::string_view bytes) {
  const Snapshot::Fixed& fixed = *state.fixed;
  const uint32_t host_id = Le32(bytes, 0);
  auto proof_failed = [&](const char* why) {
    LOG(ERROR) << "QuicClientSystem::" << "QuicClientSystem::HandleL2AuthResp" << "resp->host_id: "
               << host_id << ", VerifyL2AuthResp fail (" << why << ")";
    Finish(state.serial, kEapServerProofFailed);
  };
  auto local_failure = [&](const char* why) {
    LOG(ERROR) << "QuicClientSystem::HandleL2AuthResp: " << why << ", answered "
               << kEapLocalFailure;
    Finish(state.serial, kEapLocalFailure);
  };

  // VerifyL2AuthResp: every length against what remains.
  LOG(INFO) << "QuicClientSystem::VerifyL2AuthResp" << ", host_id: " << host_id;
  if (host_id != fixed.host_id) return proof_failed("host id");
  // Also keeps the subtraction of kRespFixed below from wrapping around.
  if (bytes.size() < kRespFixed) return proof_failed("short payload");
  const size_t key_length = Be16(bytes, kRespKeyLengthAt);
  // Keeps the key in front of the auth length field, 216 - 54 = 162 bytes at most. A length of 40
  // passes here but fails the agreement below, which wants 32.
  if (key_length > kRespAuthLengthAt - kRespKeyAt) return proof_failed("key length");
  const size_t auth_length = Le32(bytes, kRespAuthLengthAt);
  // Compared with what remains rather than added to an offset, so a huge length cannot overflow: a
  // 252-byte payload has 32 left, and 33 is refused.
  if (auth_length > bytes.size() - kRespFixed) return proof_failed("auth length");
  const std::string_view server_nonce = bytes.substr(kRespNonceAt, kNonceSize);
  const std::string_view server_key = bytes.substr(kRespKeyAt, key_length);
  LOG(INFO) << ", server_nonce_length: " << kNonceSize
            << ", server_pub_key_length: " << key_length;
  std::string expected;
  // The expected proof is computed from the PIN code over the nonce and key as received, so a
  // changed key or another PIN code fails before the key is used.
  if (!RylQuicEncrypterIF::GenerateServerAuthDataForProvision(fixed.pin_code, server_nonce,
                                                              server_key, &expected) ||
      !SameSecret(expected, bytes.substr(kRespFixed, auth_length))) {
    return proof_failed("auth data");
  }

  // CalculateMasterKey with the exchange's own pair; a short key or an
  // all-zero agreement is refused.
  LOG(INFO) << "QuicClientSystem::CalculateMasterKey" << ", host_id: " << host_id;
  std::string master;
  if (key_length != kMaxPublicKey || state.key_pair == nullptr ||
      !RylQuicEncrypterIF::KE_CalculateSharedKey(*state.key_pair, server_key, &master)) {
    return proof_failed("key agreement");
  }

  const std::string suite = std::to_string(Le32(bytes, kRespSuiteAt));
  // The connection row is saved first, and the master key only when that returned 0.
  int32_t saved = SaveEverywhere(state, [&](oxa::DatabaseServiceIf* db, uint64_t cid,
                                            uint32_t row_host) {
    int32_t rc = db->SaveLayerTwoConnInfo(cid, row_host, fixed.appserver_id, suite);
    return rc != 0 ? rc : db->SaveMasterKey(cid, master);
  });
  if (saved != 0) {
    Wipe(&master);
    return local_failure("master key not saved");
  }

  LOG(INFO) << "QuicClientSystem::CalculateTransportKey";
  std::string kt_nonce, transport_key, ka_nonce, auth_key;
  // The chain stops at the first failure, so no key is derived from a missing nonce. Both nonces
  // travel to the server in the plaintext below.
  bool derived = RylQuicEncrypterIF::GetRandom(kNonceSize, &kt_nonce) &&
                 RylQuicEncrypterIF::GenerateTransportKey(master, kt_nonce, &transport_key);
  LOG(INFO) << "QuicClientSystem::CalculateAuthKey";
  derived = derived && RylQuicEncrypterIF::GetRandom(kNonceSize, &ka_nonce) &&
            RylQuicEncrypterIF::GenerateAuthKey(master, ka_nonce, &auth_key);
  if (derived) {
    saved = SaveEverywhere(state, [&](oxa::DatabaseServiceIf* db, uint64_t cid, uint32_t) {
      return db->SaveCurrentKey(cid, transport_key, auth_key);
    });
  }
  // Wiped ahead of the check, so that success and failure both pass here; master is still needed
  // for the encryption and is wiped on each way out.
  Wipe(&transport_key);
  Wipe(&auth_key);
  if (!derived || saved != 0) {
    Wipe(&master);
    return local_failure(derived ? "keys not saved" : "keys not derived");
  }

  // The device information under the master key.
  std::string info_nonce;
  if (!RylQuicEncrypterIF::GetRandom(kNonceSize, &info_nonce)) {
    Wipe(&master);
    return local_failure("no random");
  }
  std::string plain(kPlainSize, '\0');
  Put(&plain, 0, fixed.application_id);
  Put(&plain, kPlainUserAt, fixed.username);
  Put(&plain, kPlainRecordAt, fixed.device_record);
  Put(&plain, kPlainInfoNonceAt, info_nonce);
  Put(&plain, kPlainKtNonceAt, kt_nonce);
  Put(&plain, kPlainKaNonceAt, ka_nonce);
  std::string c1, c2;
  // Two separate ciphertexts: c1 holds the fixed-size plaintext and c2 the JSON text. Only c1 is
  // kept for a version 1 resend.
  const bool sealed = RylQuicEncrypterIF::EncryptData(master, plain, &c1) &&
                      RylQuicEncrypterIF::EncryptData(master, fixed.device_info_json, &c2);
  Wipe(&plain);
  Wipe(&master);
  if (!sealed) return local_failure("device information not encrypted");

  // Base64, because the ciphertexts are arbitrary bytes and JSON carries text.
  const std::string json = oxa::map2json({{"device_info", RylQuicEncrypterIF::Base64Encode(c1)},
                                          {"device_info_json", RylQuicEncrypterIF::Base64Encode(c2)},
                                          {"eap_pin_id", fixed.pin_id}});
  // Version 2 has the 12-byte head with the JSON length at 8 and the JSON right behind it: 1500
  // bytes of JSON make 1512.
  std::string info(kRespHead + json.size(), '\0');
  PutLe32(&info, 0, fixed.host_id);
  PutLe32(&info, 4, 2);
  PutLe32(&info, 8, static_cast<uint32_t>(json.size()));
  Put(&info, kRespHead, json);

  // The nonce and the waiting stage are set before the send, so the confirmation finds both.
  if (!Resume(state.serial, Stage::kWaitConfirm, [&](Exchange& exchange) {
        exchange.state.device_info_nonce = info_nonce;
        exchange.state.c1 = c1;
      })) {
    LOG(INFO) << "QuicClientSystem::HandleL2AuthResp: exchange superseded, nothing sent";
    return;
  }
  LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::SendDeviceInfoIndication";
  if (!Send(fixed.ue_id, kDeviceInfoConfirmIndication, kDeviceInfoIndication, fixed.appserver_id,
            info)) {
    Finish(state.serial, kEapLocalFailure);
  }
}

int32_t LayerTwoAuthentication::SaveEverywhere(
    const Snapshot& state,
    const std::function<int32_t(oxa::DatabaseServiceIf*, uint64_t, uint32_t)>& save) {
  // Saves to the main database first, then to the sub-process ones, and stops at the first
  // non-zero code. Rows already written are not rolled back.
  const Snapshot::Fixed& fixed = *state.fixed;
  if (!Current(state.serial)) {
    LOG(INFO) << "QuicClientSystem::HandleL2AuthResp: exchange superseded, nothing stored";
    return -1;
  }
  int32_t rc = save(fixed.db, MakeConnectionId(fixed.host_id, fixed.appserver_id), fixed.host_id);
  for (size_t i = 0; rc == 0 && i < fixed.sub_dbs.size(); ++i) {
    // The sub-process number goes into the top four bits: host 5 becomes 0x10000005 for the first
    // database and 0x20000005 for the second, each with its own connection id. This needs those
    // bits clear in the host id.
    const uint32_t host = fixed.host_id | static_cast<uint32_t>(i + 1) << 28;
    oxa::DatabaseServiceIf* db = fixed.sub_dbs[i].get();
    // A null entry counts as a failed save and is not skipped.
    rc = db != nullptr ? save(db, MakeConnectionId(host, fixed.appserver_id), host) : -1;
  }
  if (rc != 0) LOG(ERROR) << "QuicClientSystem::HandleL2AuthResp: database save failed: " << rc;
  return rc;
}

// --- Confirmation ---

void LayerTwoAuthentication::HandleDeviceInfoConfirmation(int32_t target, int32_t sender,
                                                          const char* payload, int32_t length) {
  std::lock_guard<std::mutex> work(work_lock_);
  Snapshot state;
  if (!Take(Stage::kWaitConfirm, kDeviceInfoConfirmIndication, target, sender, &state)) return;
  const Snapshot::Fixed& fixed = *state.fixed;
  const std::string_view bytes(payload, length > 0 && payload != nullptr ? length : 0);
  // Reads the host id only when four bytes are there, since it also runs for a payload that is too
  // short.
  auto failed = [&](const char* why) {
    LOG(ERROR) << "QuicClientSystem::" << "QuicClientSystem::HandleDeviceInfoConfirmation"
               << "resp->host_id: " << (bytes.size() >= 4 ? Le32(bytes, 0) : 0)
               << ", VerifyDeviceInfoConfirmation fail (" << why << ")";
    Finish(state.serial, kEapConfirmationFailed);
  };
  if (bytes.size() < kRespHead) return failed("short payload");
  const uint32_t host_id = Le32(bytes, 0);
  const uint32_t version = Le32(bytes, 4);
  const uint32_t result = Le32(bytes, 8);
  if (host_id != fixed.host_id) return failed("host id");

  // A server that answers with version 1 gets the device information again in the older layout,
  // with c1 alone and neither c2 nor the PIN id. With another version the code goes on to the
  // result test below.
  if (result == kEapInvalidVersion) {
    LOG(INFO) << "QuicClientSystem::HandleDeviceInfoConfirmation"
              << ", invalid version, resp->version: " << version;
    if (version == 1) {
      LOG(INFO) << "cipher_text.size: " << state.c1.size();
      // c1 starts at 140 with its length at 136; the bytes between the version and that length
      // stay zero.
      std::string info(kInfoV1Fixed + state.c1.size(), '\0');
      PutLe32(&info, 0, fixed.host_id);
      PutLe32(&info, 4, 1);
      PutLe32(&info, kInfoV1LengthAt, static_cast<uint32_t>(state.c1.size()));
      Put(&info, kInfoV1Fixed, state.c1);
      // No update is passed: the resent c1 holds the same nonce, so the confirmation is still
      // checked against the stored one.
      if (!Resume(state.serial, Stage::kWaitConfirm, nullptr)) return;
      LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::SendDeviceInfoIndication";
      if (!Send(fixed.ue_id, kDeviceInfoConfirmIndication, kDeviceInfoIndication,
                fixed.appserver_id, info)) {
        Finish(state.serial, kEapLocalFailure);
      }
      return;
    }
  }
  if (result != 0) {
    LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleDeviceInfoConfirmation"
              << "resp->host_id: " << host_id << ", resp->version: " << version
              << ", result: " << AsCode(result);
    return Finish(state.serial, AsCode(result));
  }

  std::string auth_data;
  if (version == 1) {
    LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleDeviceInfoConfirmationV1"
              << ", resp->host_id: " << host_id;
    if (bytes.size() < kConfirmV1Fixed) return failed("short payload");
    // Same form as for the response: a confirmation of 176 bytes leaves 176 - 144 = 32 for the
    // auth data, and a length of 33 is refused.
    const size_t a = Le32(bytes, kConfirmV1LengthAt);
    if (a > bytes.size() - kConfirmV1Fixed) return failed("auth length");
    auth_data.assign(bytes.substr(kConfirmV1Fixed, a));
  } else if (version == 2) {
    LOG(INFO) << "QuicClientSystem::" << "QuicClientSystem::HandleDeviceInfoConfirmationV2"
              << ", resp->host_id: " << host_id;
    if (bytes.size() < kConfirmV2Fixed) return failed("short payload");
    const size_t j = Le32(bytes, kConfirmV2LengthAt);
    if (j > bytes.size() - kConfirmV2Fixed) return failed("JSON length");
    // The JSON holds the auth data: only its length is logged.
    LOG(INFO) << "QuicClientSystem::HandleDeviceInfoConfirmationV2" << ", host_id: " << host_id
              << ", option_data: " << j << " bytes";
    oxa::StringMap fields;
    oxa::json2map(std::string(bytes.substr(kConfirmV2Fixed, j)), &fields);
    auto it = fields.find("auth_data");
    // Without the field auth_data stays empty, which fails the length comparison against any
    // non-empty expected value.
    if (it != fields.end()) auth_data = RylQuicEncrypterIF::Base64Decode(it->second);
    for (auto& field : fields) Wipe(&field.second);
  } else {
    return Finish(state.serial, kEapBadConfirmationVersion);
  }

  // VerifyDeviceInfoConfirmation against the stored master key.
  LOG(INFO) << "QuicClientSystem::VerifyDeviceInfoConfirmation";
  LOG(INFO) << "QuicClientSystem::LoadMasterKey";
  std::string master;
  // Read back from the main database, under the connection id it was saved with, because the
  // response handler wiped its own copy. A load failure is a local fault and gets
  // kEapLocalFailure, not the confirmation code.
  if (fixed.db->LoadMasterKey(MakeConnectionId(fixed.host_id, fixed.appserver_id), &master) != 0) {
    LOG(ERROR) << "QuicClientSystem::VerifyDeviceInfoConfirmation: master key not loaded, answered "
               << kEapLocalFailure;
    return Finish(state.serial, kEapLocalFailure);
  }
  std::string expected;
  // Built from the master key, the host id and the nonce of this exchange, so a confirmation made
  // for an earlier exchange does not match.
  const bool computed = RylQuicEncrypterIF::GenerateAuthData(master, fixed.host_id,
                                                             state.device_info_nonce, {}, &expected);
  Wipe(&master);
  // computed comes first: after a failed computation expected could be empty and would equal an
  // empty auth_data.
  const bool verified = computed && SameSecret(expected, auth_data);
  Wipe(&expected);
  Wipe(&auth_data);
  if (!verified) return failed("auth data");
  Finish(state.serial, 0, kSuccessHostKey);
}

}  // namespace net
