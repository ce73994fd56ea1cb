// The device's layer-two EAP exchange through the real network engine, with
// layer one up on the client-endpoint double, a node double that carries
// the control indications, recording databases, and tests/transport/
// eap_peer.py as the application server: it checks every byte the device
// sends and computes the server's side without our crypto code.
#include "transport/layer_two_authentication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/ryl_quic_encrypter_if.h"
#include "device/db/database_service.h"
#include "device/provision/device_info.h"
#include "engine/log_capture.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/carrier_node.h"
#include "transport/eap_peer_process.h"
#include "transport/quic_client_system.h"
#include "transport/transport_doubles.h"

namespace transport_test {
namespace {

constexpr uint32_t kHost = 0x1234;
constexpr uint32_t kServer = 0x0A000001;
// The layer-one id has zeros in its lower half: 0x0000123400000000. Layer-two indications carry
// the same host in the upper half and kServer in the lower: 0x000012340A000001.
constexpr uint64_t kConnection = static_cast<uint64_t>(kHost) << 32;
constexpr char kPin[] = "482916";
constexpr char kPinHash[] = "pinhash-5f1d0c";
constexpr char kAppId[] = "com.vadrok.app";
constexpr char kPinId[] = "pin-id-7";
constexpr char kUser[] = "user@example.org";

// Copies four bytes in the machine's own byte order, which gives the little-endian value on a
// little-endian host. |bytes| must hold at least |at| + 4 bytes.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// --- Doubles ---

// Keeps what the exchange saves by connection id, in call order, and fails
// the call named |fail| with -1. A database of no file below it, as the
// layer-one request carries the concrete service.
class RecordingDatabase : public oxa::DatabaseService {
 public:
  // A row collects what several calls save under one connection id. A field whose save has not
  // happened keeps its zero or empty value.
  struct Row {
    uint32_t host = 0;
    uint32_t server = 0;
    std::string suite;
    std::string master;
    std::string transport;
    std::string auth;
  };
  // Every database of a test writes "<name>:<call>" into one |order|.
  struct Order {
    // Separate from the databases' own locks, because several databases append to the same list. A
    // test takes it while it reads |calls|.
    std::mutex lock;
    std::vector<std::string> calls;
  };
  RecordingDatabase(std::string name, std::shared_ptr<Order> order, std::string fail = "")
      : DatabaseService("", ""), name_(std::move(name)), order_(std::move(order)),
        fail_(std::move(fail)) {}

  int32_t SaveLayerTwoConnInfo(uint64_t cid, uint32_t host, uint32_t server,
                               const std::string& suite) override {
    return Save("SaveLayerTwoConnInfo", cid, [&](Row& row) {
      row.host = host;
      row.server = server;
      row.suite = suite;
    });
  }
  int32_t SaveMasterKey(uint64_t cid, const std::string& key) override {
    return Save("SaveMasterKey", cid, [&](Row& row) { row.master = key; });
  }
  int32_t SaveCurrentKey(uint64_t cid, const std::string& transport,
                         const std::string& auth) override {
    return Save("SaveCurrentKey", cid, [&](Row& row) {
      row.transport = transport;
      row.auth = auth;
    });
  }
  // A missing row fails like the named call does, and |key| is left untouched in both cases. The
  // call is noted first, so a failed load shows up in the order too.
  int32_t LoadMasterKey(uint64_t cid, std::string* key) override {
    Note("LoadMasterKey");
    std::lock_guard<std::mutex> lock(lock_);
    auto it = rows_.find(cid);
    if (fail_ == "LoadMasterKey" || it == rows_.end()) return -1;
    *key = it->second.master;
    return 0;
  }
  // Returns a copy taken under the lock, so a test can look through it while the engine's threads
  // go on saving.
  std::map<uint64_t, Row> rows() {
    std::lock_guard<std::mutex> lock(lock_);
    return rows_;
  }

 private:
  // Takes only the shared lock and lets go of it on return. Callers note before they take lock_,
  // so the two locks are never held together.
  void Note(const char* call) {
    std::lock_guard<std::mutex> lock(order_->lock);
    order_->calls.push_back(name_ + ":" + call);
  }
  // The call is noted even when it is set to fail. The failure returns before rows_[cid] could
  // create an entry, so a failed first save leaves no row behind.
  int32_t Save(const char* name, uint64_t cid, const std::function<void(Row&)>& write) {
    Note(name);
    std::lock_guard<std::mutex> lock(lock_);
    if (fail_ == name) return -1;
    write(rows_[cid]);
    return 0;
  }
  const std::string name_;
  const std::shared_ptr<Order> order_;
  const std::string fail_;
  std::mutex lock_;
  std::map<uint64_t, Row> rows_;
};

// Gives the engine the sub-process databases in the order of the list. The storage test relies on
// that order, both for the host ids and for the sequence of calls.
class SubProcessHost : public RecordingHost {
 public:
  SubProcessHost(oxa::OXAEventHandlerBase* target, oxa::OXAEventHandlerBase* provisioning,
                 std::vector<std::shared_ptr<oxa::DatabaseServiceIf>> dbs)
      : RecordingHost(target, provisioning, {}), dbs_(std::move(dbs)) {}
  std::vector<std::shared_ptr<oxa::DatabaseServiceIf>> SubProcessDatabases() override {
    return dbs_;
  }

 private:
  std::vector<std::shared_ptr<oxa::DatabaseServiceIf>> dbs_;
};

// --- Fixture ---

struct Scene {
  // What Build sets up. |has_socket| goes to the carrier node; without |layer_one| Build stops
  // after Initialize, so no connection is up when a request arrives.
  bool has_socket = true;
  bool layer_one = true;
  std::string device_fail;
  std::vector<std::string> sub_fail;  // one entry per sub-process database
};
Scene Plain() { return Scene(); }
// With two sub-process databases behind the failing one.
Scene DeviceFails(const char* call) {
  Scene scene;
  scene.device_fail = call;
  // These two share the call order with the device's database. Had the engine carried on after the
  // failure, their calls would follow the failing one and the last-call check would notice.
  scene.sub_fail = {"", ""};
  return scene;
}
Scene SubProcesses(std::vector<std::string> fail) {
  Scene scene;
  scene.sub_fail = std::move(fail);
  return scene;
}
Scene NoSocket() {
  Scene scene;
  scene.has_socket = false;
  return scene;
}
Scene NoLayerOne() {
  Scene scene;
  scene.layer_one = false;
  return scene;
}

// Build comes first in each test. A request then enters through HandleOXAEvent, the device's
// indications land in journal_, the python peer computes the replies, Deliver feeds them back
// through node_, and the closing 262 arrives at provisioning_.
class LayerTwoAuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLoops(); }
  void Build(const Scene& setup) {
    node_ = std::make_shared<CarrierNode>(journal_, setup.has_socket);
    net::TransportMakers makers = DoubleMakers(journal_);
    // Whatever the argument, the node base wraps this one CarrierNode, so handlers the engine
    // registers are those that node_->Deliver reaches. The lambda holds its own reference to the
    // node.
    makers.node_base = [node = node_](int32_t) {
      return net::MadeNodeBase{std::make_unique<CarrierNodeBase>(node), nullptr};
    };
    // Must come before the client system is built and initialized, so that it is put together from
    // the doubles.
    net::SetTransportMakers(makers);
    order_ = std::make_shared<RecordingDatabase::Order>();
    db_ = std::make_shared<RecordingDatabase>("device", order_, setup.device_fail);
    std::vector<std::shared_ptr<oxa::DatabaseServiceIf>> subs;
    for (const std::string& fail : setup.sub_fail) {
      // The name is formed before the push, so the first database is "sub0" and the second "sub1",
      // as the expected call order spells them.
      sub_dbs_.push_back(std::make_shared<RecordingDatabase>(
          "sub" + std::to_string(sub_dbs_.size()), order_, fail));
      subs.push_back(sub_dbs_.back());
    }
    system_ = std::make_shared<net::QuicClientSystem>(
        std::make_unique<SubProcessHost>(endpoint_.get(), provisioning_.get(), subs), 0,
        oxa::GetModuleTaskRunner(oxa::MODULE_OXAD_PROV));
    system_->Initialize();
    if (!setup.layer_one) return;
    auto request = std::make_shared<oxa::OXAEventLayerOneActiveConnectReq>();
    request->host_id = kHost;
    request->gateway_addr_list = {"10.0.0.1"};
    request->gateway_port = "443";
    // A plain pointer: db_ has to outlive the client system, which the order of the members and
    // TearDown see to.
    request->db_service = db_.get();
    system_->HandleOXAEvent(request);
    // The connection must have been asked for before the double reports its result. A failed
    // assertion here leaves only Build, not the test that called it.
    ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
    client()->Result(kConnection, true, 0);
    // Returning only after the endpoint's handler got its first event means a request sent right
    // after Build finds layer one up.
    ASSERT_NE(endpoint_->WaitFor(0), nullptr);
  }
  void TearDown() override {
    if (system_ != nullptr) {
      // Work already posted runs while the system still exists; only then is it released. system_
      // is null when nothing was built, as in a table's first Fresh.
      Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
      Drain(client()->GetMessageLoopByConnectionId(kConnection));
      system_.reset();
    }
    net::SetTransportMakers({});
    // No secret reached a log line.
    for (const std::string& line : capture_.Messages()) {
      // Runs after the system is gone, so lines logged during its release are searched as well. An
      // empty entry in secrets_ would be found in every line, hence the size checks where Exchange
      // adds to the list.
      for (const std::string& secret : secrets_) {
        ASSERT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
  // Between the rows of a table: everything of the last row goes.
  void Fresh() {
    // Going through TearDown gives each row its own search of the log. secrets_ and info_json_ are
    // not reset here: the secrets add up over the rows, and a test that changes the JSON has to
    // restore it.
    TearDown();
    system_.reset();
    // The next Peer() call starts a new process with the expectations of that moment.
    peer_.reset();
    journal_ = std::make_shared<Journal>();
    sub_dbs_.clear();
    // Replaced only once the system is released, since its host was given plain pointers to the
    // old recorders.
    endpoint_ = std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
    provisioning_ = std::make_unique<oxa_test::OXAEventRecorder>("prov_double");
  }
  // Usable only after Build: the cast relies on the client endpoint having come from the double
  // makers.
  ScriptedClientEndpoint* client() {
    return static_cast<ScriptedClientEndpoint*>(system_->L1QuicEngine()->client_endpoint());
  }
  // Also refreshes record_, the 432 bytes of device information that the peer expects to find in
  // what the device sends.
  std::shared_ptr<oxa::OXAEventEapAuthenticateReq> Request(std::string app_id = kAppId,
                                                           std::string user = kUser) {
    auto request = std::make_shared<oxa::OXAEventEapAuthenticateReq>();
    request->host_id = kHost;
    request->appserver_id = kServer;
    request->username = std::move(user);
    request->application_id = std::move(app_id);
    request->pinCode = kPin;
    request->pinHash = kPinHash;
    request->eap_pin_id = kPinId;
    request->deviceInfoJson = info_json_;
    request->deviceInfo = std::make_shared<oxa::DeviceInfo>();
    // Clearing the whole structure first makes unused bytes and padding zero, so record_ can be
    // compared byte for byte.
    std::memset(request->deviceInfo.get(), 0, sizeof(oxa::DeviceInfo));
    std::strcpy(request->deviceInfo->device_model, "Model X");
    std::strcpy(request->deviceInfo->serial_number, "SN-0042");
    record_.assign(reinterpret_cast<const char*>(request->deviceInfo.get()), 432);
    return request;
  }
  // Started on first use and kept until Fresh. The JSON and the device record are fixed at that
  // moment, so a test that changes info_json_ must do so before its first call.
  EapPeerProcess& Peer() {
    if (peer_ == nullptr) {
      Request();  // fills record_
      peer_ = std::make_unique<EapPeerProcess>(
          EapPeerExpectations{kPin, kHost, kAppId, kPinId, kUser, record_, info_json_});
    }
    return *peer_;
  }
  // The |index|-th indication the device sent, of |type| to the server.
  std::string Sent(size_t index, int32_t type) {
    // Waits until |index| + 1 indications are in the journal. When too few came, the test is
    // marked failed and an empty string returned, so the caller carries on without reading past
    // the list.
    std::vector<Call> sent = journal_->WaitNamed("SendCtrlIndication", index + 1);
    EXPECT_GT(sent.size(), index);
    if (sent.size() <= index) return std::string();
    EXPECT_EQ(sent[index].a, type);
    EXPECT_EQ(sent[index].id, (uint64_t{kHost} << 32) | kServer);
    return sent[index].bytes;
  }
  // Counts what is in the journal now. Call Settle first where the number has to be final.
  size_t SentCount() { return journal_->Named("SendCtrlIndication").size(); }
  // Fails when the node has no handler for |type|. A sender other than kServer still reaches the
  // engine, which has to drop the message itself.
  void Deliver(int32_t type, const std::string& payload, uint32_t sender = kServer) {
    ASSERT_TRUE(node_->Deliver(type, sender, kHost, payload)) << "no handler for " << type;
  }
  // The |index|-th 262 at the provisioning handler.
  std::shared_ptr<const oxa::OXAEventEapAuthenticateResp> Answer(size_t index) {
    oxa::OXAEventPtr event = provisioning_->WaitFor(index);
    EXPECT_NE(event, nullptr) << "no 262 number " << index;
    if (event == nullptr) return nullptr;
    EXPECT_EQ(event->GetEventType(), oxa::EapAuthenticateResp);
    return std::static_pointer_cast<const oxa::OXAEventEapAuthenticateResp>(event);
  }
  // Everything posted so far has run: no late answer is pending.
  void Settle() {
    Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
    Drain(client()->GetMessageLoopByConnectionId(kConnection));
  }
  // Runs 261 -> 64 -> 68 ... with the peer's variants; the 262 code.
  int32_t Exchange(const std::string& response, const std::vector<std::string>& infos) {
    EapPeerProcess& peer = Peer();
    // Both counts are taken before the request, so exchanges can follow each other on one system.
    // After a plain first exchange (one 64, one 68) the second finds |first| = 2: its 64 is
    // indication 2 and its 68 indication 3.
    const size_t first = SentCount();
    const size_t answers = provisioning_->count();
    system_->HandleOXAEvent(Request());
    const std::string request = Sent(first, 64);
    const std::string answer64 = peer.Answer("req", request, response);
    // The request's bytes from 344 on must stay out of the log; they are listed in hex. With
    // nothing past that offset there is nothing to list.
    if (request.size() > 344) secrets_.push_back(Hex(request.substr(344)));
    // The 32 bytes at offset 220 end at 252, so a shorter answer, such as the rows of 11 and 219
    // bytes, adds no secret.
    if (answer64.size() >= 252) secrets_.push_back(Hex(answer64.substr(220, 32)));
    Deliver(64, answer64);
    for (size_t i = 0; i < infos.size(); ++i) {
      // The 64 sits at |first| and each 68 follows its predecessor: with three entries in |infos|
      // they are |first| + 1 to |first| + 3. A row whose 64 answer is refused has no entries and
      // skips the loop.
      const std::string confirmation = peer.Answer("info", Sent(first + 1 + i, 68), infos[i]);
      // A 15-byte confirmation would make substr throw, and one of exactly 16 would add an empty
      // secret.
      if (confirmation.size() > 16) secrets_.push_back(confirmation.substr(16));
      Deliver(69, confirmation);
    }
    auto answer = Answer(answers);
    // INT32_MIN stands for a 262 that never came, so it cannot pass for one of the codes in the
    // table.
    return answer != nullptr ? answer->error_code : INT32_MIN;
  }
  // The peer's keys after a complete exchange: K, Kt, Ka, suite, salts.
  std::vector<std::string> PeerKeys() {
    // Has a side effect that matters: the three keys join secrets_, raw and in hex, so TearDown
    // looks for both forms. With other than six words nothing is added, and callers check the size
    // before they index.
    std::istringstream words(Peer().Ask("keys"));
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    if (out.size() == 6) {
      for (int i : {0, 1, 2}) {
        secrets_.push_back(Unhex(out[i]));
        secrets_.push_back(out[i]);
      }
    }
    return out;
  }

  // Declared first, so it is there before the other members and destroyed after them.
  oxa_test::LogCapture capture_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<CarrierNode> node_;
  std::shared_ptr<RecordingDatabase::Order> order_;
  std::shared_ptr<RecordingDatabase> db_;
  std::vector<std::shared_ptr<RecordingDatabase>> sub_dbs_;
  // The recorders stand before system_ in the class, so they are destroyed after it; its host was
  // given plain pointers to them.
  std::unique_ptr<oxa_test::OXAEventRecorder> endpoint_ =
      std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
  std::unique_ptr<oxa_test::OXAEventRecorder> provisioning_ =
      std::make_unique<oxa_test::OXAEventRecorder>("prov_double");
  std::shared_ptr<net::QuicClientSystem> system_;
  std::unique_ptr<EapPeerProcess> peer_;
  std::string record_;
  std::string info_json_ = R"({"dev_pin_hash":"pinhash-5f1d0c","os":"linux"})";
  // Has to stay below info_json_, whose starting value it copies. A JSON that a test puts in later
  // is not added.
  std::vector<std::string> secrets_ = {kPin, kPinHash, info_json_};
};

// One exchange per row, each in a process of its own under ctest: a row
// builds a whole client system and starts the python peer.
struct ExchangeRow {
  // |response| picks the peer's variant of the 64 answer, |infos| the variant of each 69 in turn,
  // and |code| is the error code expected in the 262.
  const char* name;
  std::string response;
  std::vector<std::string> infos;
  int32_t code;
};

// The number of entries in |infos| is also the number of 68s the device should send.
// Version1AskedTwice has three, so it expects 1 + 3 = 4 indications.
const ExchangeRow kExchangeRows[] = {
    {"HappyPathVersion2", "", {""}, 0},
    {"Version1AskedConfirmedInVersion1", "", {"ask1", "v1"}, 0},
    {"Version1AskedTwice", "", {"ask1", "ask1", "v1"}, 0},
    {"ResponseResult7", "result7", {}, 7},
    {"ResponseVersion2", "version2", {}, 8},
    {"ServerProofOffByOneBit", "badproof", {}, 3},
    {"ResponseHostIdNotTheDevices", "hostid", {}, 3},
    {"ResponseOf11Bytes", "short11", {}, 3},
    {"ResponseOf219Bytes", "short219", {}, 3},
    {"ServerKeyLength200", "m200", {}, 3},
    {"AuthLengthPastTheEnd", "authpast", {}, 3},
    {"ServerKeyOf31Bytes", "m31", {}, 3},
    {"ConfirmationResult4", "", {"result4"}, 4},
    {"Result9WithVersion2", "", {"ask2"}, 9},
    {"Result0WithVersion3", "", {"version3"}, 10},
    {"Version2WithoutAuthData", "", {"noauth"}, 6},
    {"BadJson", "", {"badjson"}, 6},
    {"BadBase64", "", {"badb64"}, 6},
    {"AuthOverTheRequestNonce", "", {"reqnonce"}, 6},
    {"ConfirmationHostIdNotTheDevices", "", {"hostid"}, 6},
    {"ConfirmationOf15Bytes", "", {"short15"}, 6},
};

class LayerTwoExchangeTest : public LayerTwoAuthenticationTest,
                             public ::testing::WithParamInterface<ExchangeRow> {};

TEST_P(LayerTwoExchangeTest, EveryPathOfTheExchangeGivesItsCode) {
  const ExchangeRow& row = GetParam();
  Build(Plain());
  EXPECT_EQ(Exchange(row.response, row.infos), row.code);
  EXPECT_EQ(row.code == 0 ? "no_longer_use" : "", Answer(0)->host_key);
  // The 64, then one 68 per answer the peer gave; nothing after the 262.
  Settle();
  EXPECT_EQ(SentCount(), 1 + row.infos.size());
  // Indication 1 is the first 68, so resends begin at indication 2. With three entries the loop
  // checks indications 2 and 3; with one entry there is no resend and it does not run.
  for (size_t i = 1; i < row.infos.size(); ++i) {
    // The resends are version 1 with the first 68's C1.
    const std::string resend = Sent(1 + i, 68);
    EXPECT_EQ(Le32(resend, 4), 1u);
    // The length field at 136 takes four bytes, so its data starts at 140 and must reach exactly
    // to the end of the message.
    EXPECT_EQ(resend.size(), 140 + Le32(resend, 136));
  }
  // Called only to add the agreed keys to the secrets TearDown searches for; the returned words
  // are not needed.
  if (row.code == 0) PeerKeys();
  EXPECT_EQ(provisioning_->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LayerTwoExchangeTest, ::testing::ValuesIn(kExchangeRows),
                         [](const ::testing::TestParamInfo<ExchangeRow>& info) {
                           // gtest accepts only letters, digits and underscores here, and each
                           // name must be unique within the suite.
                           return std::string(info.param.name);
                         });

TEST_F(LayerTwoAuthenticationTest, KeysAreStoredInEveryDatabaseUnderItsHostId) {
  Build(SubProcesses({"", ""}));
  ASSERT_EQ(Exchange("", {""}), 0);
  const std::vector<std::string> keys = PeerKeys();
  ASSERT_EQ(keys.size(), 6u);

  // The shift binds tighter than the or: the sub-processes, counted from 1, get 0x10001234 and
  // 0x20001234, while the device keeps 0x1234.
  const uint32_t hosts[] = {kHost, kHost | 1u << 28, kHost | 2u << 28};
  RecordingDatabase* dbs[] = {db_.get(), sub_dbs_[0].get(), sub_dbs_[1].get()};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto rows = dbs[i]->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->first, net::MakeConnectionId(hosts[i], kServer));
    const RecordingDatabase::Row& row = rows.begin()->second;
    EXPECT_EQ(row.host, hosts[i]);
    EXPECT_EQ(row.server, kServer);
    EXPECT_EQ(row.suite, keys[3]);
    EXPECT_EQ(Hex(row.master), keys[0]);
    EXPECT_EQ(Hex(row.transport), keys[1]);
    EXPECT_EQ(Hex(row.auth), keys[2]);
  }
  // In order: the connection and master key in each database in list
  // order, then the current keys likewise; the confirmation reads the
  // device database.
  std::lock_guard<std::mutex> lock(order_->lock);
  // Comparing the whole list also rules out repeated or extra calls among those the double
  // records.
  EXPECT_EQ(order_->calls,
            (std::vector<std::string>{
                "device:SaveLayerTwoConnInfo", "device:SaveMasterKey", "sub0:SaveLayerTwoConnInfo",
                "sub0:SaveMasterKey", "sub1:SaveLayerTwoConnInfo", "sub1:SaveMasterKey",
                "device:SaveCurrentKey", "sub0:SaveCurrentKey", "sub1:SaveCurrentKey",
                "device:LoadMasterKey"}));
}

TEST_F(LayerTwoAuthenticationTest, EachExchangeAgreesOnAKeyOfItsOwn) {
  Build(Plain());
  std::vector<std::string> publics, masters;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Exchange("", {""}), 0);
    // Asked within the loop because the next exchange makes the peer work with another device key.
    publics.push_back(Peer().Ask("pub"));
    const std::vector<std::string> keys = PeerKeys();
    ASSERT_EQ(keys.size(), 6u);
    // The peer's X25519 (OpenSSL through python3-cryptography) agrees.
    EXPECT_EQ(Hex(db_->rows().begin()->second.master), keys[0]);
    masters.push_back(keys[0]);
  }
  EXPECT_NE(publics[0], publics[1]);
  EXPECT_NE(masters[0], masters[1]);
  std::string process_key;
  // The key pair behind this call must not be the one the exchange used: its public half has to
  // differ from what the peer received.
  RylQuicEncrypterIF::GetKeyExchangePublicKey(&process_key);
  EXPECT_NE(Hex(process_key), publics[0]);
}

TEST_F(LayerTwoAuthenticationTest, AnswersFromAnotherSenderOrOutOfTurnAreDropped) {
  Build(Plain());
  EapPeerProcess& peer = Peer();
  // Hands the message straight to the engine. Deliver would fail the test if the node had no
  // handler for that type yet.
  auto indication = [&](int32_t type, const std::string& payload) {
    system_->HandleCtrlIndication(type, kHost, kServer, payload.data(),
                                  static_cast<int32_t>(payload.size()));
  };
  indication(64, std::string(252, '\0'));  // before any request
  system_->HandleOXAEvent(Request());
  const std::string response = peer.Answer("req", Sent(0, 64), "");
  indication(69, response);         // the exchange waits for 64
  Deliver(64, response, kServer + 1);
  Deliver(64, response);
  const std::string confirmation = peer.Answer("info", Sent(1, 68), "");
  // The same confirmation is accepted two lines further down, which shows that a dropped message
  // neither ends nor disturbs the waiting exchange.
  Deliver(69, confirmation, 0);
  Deliver(64, response);            // it waits for 69 now
  Deliver(69, confirmation);
  EXPECT_EQ(Answer(0)->error_code, 0);
  Deliver(64, response);            // after the 262
  Deliver(69, confirmation);
  Settle();
  EXPECT_EQ(provisioning_->count(), 1u);
  EXPECT_EQ(SentCount(), 2u);
  // The two are the 64 from kServer + 1 and the 69 from sender 0.
  EXPECT_EQ(capture_.Count("is not from the application server"), 2);
  // The five are the 64 before any request, the 69 while 64 was awaited, the 64 while 69 was
  // awaited, and the two sent after the 262.
  EXPECT_EQ(capture_.Count("while no exchange waits for it"), 5);
}

TEST_F(LayerTwoAuthenticationTest, ANewRequestAnswersTheWaitingOneFirst) {
  Build(Plain());
  EapPeerProcess& peer = Peer();
  system_->HandleOXAEvent(Request());
  // Only the wait counts here: the first request must be out and waiting for its answer before the
  // second one arrives.
  Sent(0, 64);
  system_->HandleOXAEvent(Request());
  EXPECT_EQ(Answer(0)->error_code, -1);
  // Indication 0 belongs to the replaced request. The peer answers the second request's 64 at
  // index 1, and the 68 that follows is at index 2.
  Deliver(64, peer.Answer("req", Sent(1, 64), ""));
  Deliver(69, peer.Answer("info", Sent(2, 68), ""));
  EXPECT_EQ(Answer(1)->error_code, 0);
  Settle();
  EXPECT_EQ(provisioning_->count(), 2u);
}

TEST_F(LayerTwoAuthenticationTest, AReleasedEngineLeavesNoHandlerBehind) {
  // Released while waiting for 64, and while waiting for 69 (both handlers
  // registered by then).
  for (bool after_response : {false, true}) {
    SCOPED_TRACE(after_response ? "waiting for 69" : "waiting for 64");
    Fresh();
    Build(Plain());
    EapPeerProcess& peer = Peer();
    system_->HandleOXAEvent(Request());
    const std::string response = peer.Answer("req", Sent(0, 64), "");
    std::string confirmation;
    if (after_response) {
      Deliver(64, response);
      confirmation = peer.Answer("info", Sent(1, 68), "");
    }
    // As the endpoint does on a restart: the engine goes while the loops run.
    Settle();
    // The test still holds node_, so a handler the engine had left registered would be reachable,
    // and Deliver would return true.
    system_.reset();
    EXPECT_FALSE(node_->Deliver(64, kServer, kHost, response));
    EXPECT_FALSE(node_->Deliver(69, kServer, kHost, confirmation));
    EXPECT_EQ(SentCount(), after_response ? 2u : 1u);
    // Releasing the engine in the middle of an exchange sends no 262 for it.
    EXPECT_EQ(provisioning_->count(), 0u);
  }
}

TEST_F(LayerTwoAuthenticationTest, LocalFailuresAnswerMinusOneAndStopTheExchange) {
  struct Row {
    const char* name;
    Scene setup;
    std::string app_id;
    std::string user;
    size_t json;  // a device-information JSON of this size, when not 0
    // 0 where the failure comes before the 64 leaves, 1 where it comes after the server's answer,
    // either at a save or while the 68 is made.
    size_t sent;  // indications the device sent in all
  };
  const Row rows[] = {
      {"device database save fails", DeviceFails("SaveMasterKey"), kAppId, kUser, 0, 1},
      {"second sub-process save fails", SubProcesses({"", "SaveLayerTwoConnInfo"}), kAppId, kUser,
       0, 1},
      {"current keys not saved", DeviceFails("SaveCurrentKey"), kAppId, kUser, 0, 1},
      {"application id of 64 characters", Plain(), std::string(64, 'a'), kUser, 0, 0},
      {"user name of 255 characters", Plain(), kAppId, std::string(255, 'u'), 0, 0},
      {"device-information JSON of 2029 bytes", Plain(), kAppId, kUser, 2029, 1},
      {"node without a control-request socket", NoSocket(), kAppId, kUser, 0, 0},
      {"no layer-one record", NoLayerOne(), kAppId, kUser, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    Build(row.setup);
    // The text around the filler takes eight characters, six before and two after, so 2029 gives
    // 2021 letters and a JSON of exactly 2029 bytes. Set before Peer(), which copies it.
    if (row.json != 0) info_json_ = "{\"k\":\"" + std::string(row.json - 8, 'j') + "\"}";
    EapPeerProcess& peer = Peer();
    system_->HandleOXAEvent(Request(row.app_id, row.user));
    // Rows that expect no indication skip the answer, since waiting for a 64 there would fail the
    // test.
    if (row.sent > 0) Deliver(64, peer.Answer("req", Sent(0, 64), ""));
    EXPECT_EQ(Answer(0)->error_code, -1);
    Settle();
    EXPECT_EQ(SentCount(), row.sent);
    // A failed save is the last database call.
    std::string failing = row.setup.device_fail;
    // Each row names at most one failing call, so joining the entries yields just that name.
    for (const std::string& fail : row.setup.sub_fail) failing += fail;
    if (!failing.empty()) {
      std::lock_guard<std::mutex> lock(order_->lock);
      ASSERT_FALSE(order_->calls.empty());
      const std::string& last = order_->calls.back();
      // Drops the database's name: "sub1:SaveLayerTwoConnInfo" is compared as
      // "SaveLayerTwoConnInfo".
      EXPECT_EQ(last.substr(last.find(':') + 1), failing);
    }
    EXPECT_EQ(provisioning_->count(), 1u);
    // Fresh leaves the JSON alone, so without this the rows after the 2029-byte one would send it
    // too.
    info_json_ = R"({"dev_pin_hash":"pinhash-5f1d0c","os":"linux"})";
  }
}

}  // namespace
}  // namespace transport_test
