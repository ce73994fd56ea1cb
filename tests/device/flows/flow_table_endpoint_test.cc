// The flow table at endpoint level: the device endpoint built by
// CreateDeviceEndpoint with a recording application, which sees each
// answer's code and text. Built with OXA_FLOW_TABLE_REAL_ENGINE, the rows of
// activation, EAP, layer-two failure and stop run on the real network
// engine, with doubles below it and the python EAP peer as the
// application server.
#include <memory>

#include <gtest/gtest.h>

#include "device/flows/flow_table.h"
#ifdef OXA_FLOW_TABLE_REAL_ENGINE
#include "device/flows/real_engine_network.h"
#endif
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_event.h"
#include "engine/log_file.h"
#include "engine/module_thread_manager.h"

namespace oxa_test {
namespace {

// Renders each event as a table item.
class RecordingFlowApplication : public oxa::TolmApplication {
 public:
  // Keeps the pointer without owning it, so the recorder must outlive this application.
  explicit RecordingFlowApplication(FlowRecorder* recorder) : recorder_(recorder) {}

  // Adds exactly one item for each event, in order of arrival. A status of provision 2, launch 7
  // and sub-status 0 becomes "S(2,7,0)", the same form the host-level callback writes.
  void HandleTolmEvent(const oxa::TolmEventPtr& event) override {
    const int32_t type = event->GetEventType();
    const std::string n = std::to_string(type);
    std::string item;
    switch (type) {
      case oxa::DeviceStatusIndicationType: {
        // The casts in this switch are unchecked: the event type alone decides the class, so a new
        // case must pair its type with the event class that carries it.
        const auto s = static_cast<oxa::TolmEventDeviceStatusIndication&>(*event).status();
        item = "S(" + std::to_string(s.provision_status) + "," + std::to_string(s.launch_status) +
               "," + std::to_string(s.launch_sub_status) + ")";
        break;
      }
      case oxa::DeviceProvisionResp: {
        auto& e = static_cast<oxa::TolmEventDeviceProvisionResp&>(*event);
        // The comma stays even when the text is empty, so code 0 without text ends in "(0,)".
        item = "E" + n + "(" + std::to_string(e.error_code) + "," + e.text + ")";
        break;
      }
      case oxa::DeviceResumeResp: {
        auto& e = static_cast<oxa::TolmEventDeviceResumeResp&>(*event);
        item = "E" + n + "(" + std::to_string(e.error_code) + "," + e.text + ")";
        break;
      }
      case oxa::UserCredentialValidation:
        item = "E" + n + "(" +
               std::to_string(static_cast<oxa::TolmEventUserCredentialValidation&>(*event).result) +
               ")";
        break;
      case oxa::TolmDeviceDelegationResp: {
        auto& e = static_cast<oxa::TolmEventDeviceDelegationResp&>(*event);
        item = "E" + n + "(" + std::to_string(e.result) + "," + e.username + "/" + e.pincode + ")";
        break;
      }
      case oxa::DeviceCommonIndication: {
        auto& e = static_cast<oxa::TolmEventDeviceCommonIndication&>(*event);
        item = "E" + n + "(" + std::to_string(e.kind) + "," + e.details + ")";
        break;
      }
      // Events without a case leave only their number, so code 17 reads "E17".
      default:
        item = "E" + n;
        break;
    }
    recorder_->Add(item);
  }

 private:
  FlowRecorder* recorder_;
};

class EndpointFlowDriver : public FlowDriver {
 public:
  explicit EndpointFlowDriver(const std::map<std::string, std::string>& config)
      : FlowDriver(config) {}
  // The endpoint was given a pointer to app_, so this reference goes first, while app_ and the
  // recorder in the base class still exist.
  ~EndpointFlowDriver() override { endpoint_.reset(); }

  bool host_level() const override { return false; }
  void Start() override {
    // The previous endpoint reported its stop: releasing it joins its thread.
    endpoint_.reset();
    // Built from config_ at each start, so a change made to config_ between two starts reaches the
    // next endpoint.
    const oxa::TolmDeviceEndpointImp::ConfigMap config(config_.begin(), config_.end());
    endpoint_ = oxa::TolmDeviceEndpointImp::CreateDeviceEndpoint(&app_, config);
    endpoint_->Initialize();
    endpoint_->Start();
  }
  // Keeps the endpoint that Start made, unlike a second Start, which would replace it. Start must
  // have run before, as endpoint_ is null until then.
  void StartAgain() override { endpoint_->Start(); }
  // The stopped endpoint stays in endpoint_ until the next Start or the destructor, so its last
  // events still find app_ alive.
  void Stop() override { endpoint_->Stop(0); }
  void Provision(const std::string& username, const std::string& pin) override {
    auto request = std::make_shared<oxa::TolmEventDeviceProvisionReq>();
    request->username = username;
    request->pinCode = pin;
    oxa::SendTolmEvent(endpoint_.get(), request);
  }
  // The password for a new activation travels as a response event, while VerifyPassword opens a
  // resume with a request. Swapping the two would send the key down the wrong flow.
  void SetPassword(const std::string& key) override {
    auto request = std::make_shared<oxa::TolmEventSetUserCredentialResp>();
    request->userKey = key;
    oxa::SendTolmEvent(endpoint_.get(), request);
  }
  void VerifyPassword(const std::string& key) override {
    auto request = std::make_shared<oxa::TolmEventDeviceResumeReq>();
    request->userKey = key;
    oxa::SendTolmEvent(endpoint_.get(), request);
  }
  void Delegate(const std::string& application_id) override {
    auto request = std::make_shared<oxa::TolmEventDeviceDelegationReq>();
    request->application_id = application_id;
    oxa::SendTolmEvent(endpoint_.get(), request);
  }
  // Calls the endpoint's handler directly on the calling thread instead of going through
  // SendTolmEvent.
  void InjectToEndpoint(const oxa::OXAEventPtr& event) override { endpoint_->HandleOXAEvent(event); }

 private:
  // Takes the address of the base class's recorder, which is constructed before this member.
  RecordingFlowApplication app_{&recorder_};
  std::shared_ptr<oxa::TolmDeviceEndpointImp> endpoint_;
};

class EndpointFlowTable : public FlowTableTest {
 protected:
  void SetUp() override {
    FlowTableTest::SetUp();
    // Leaves all the pointers null. The row body is then not run, but TearDown still is, so it has
    // to cope with null members.
    if (IsSkipped() || HasFatalFailure()) return;
    oxa::InitEngineLogging("./debug.log");
    LogTap::Install();
    oxa::StartModuleThreads();
    capture_ = std::make_unique<StdoutCapture>();
    // Rows flagged kNoPolicyPeer leave peer_ null, and the driver is then handed a null peer.
    if (!(GetParam().flags & kNoPolicyPeer)) peer_ = std::make_unique<EapPeerDouble>(kEapHostId);
    driver_ = std::make_unique<EndpointFlowDriver>(config_);
    driver_->set_peer(peer_.get());
#ifdef OXA_FLOW_TABLE_REAL_ENGINE
    // Comes last because it needs the module threads running and a driver to configure. The driver
    // builds the real engine from its next start, so this must precede the row's Start.
    network_ = std::make_unique<RealEngineNetwork>(driver_.get());
#endif
  }
  void TearDown() override {
#ifdef OXA_FLOW_TABLE_REAL_ENGINE
    if (network_ != nullptr) {
      // Reads the script through the driver, so it must run before Stop drops that pointer. After
      // a fatal failure the row may have ended with a request still unanswered, and the counts
      // would say nothing useful.
      if (!HasFatalFailure()) network_->ExpectOneEapAnswerEach();
      network_->Stop();
    }
#endif
    // The endpoint goes before the network below it and the EAP service.
    driver_.reset();
#ifdef OXA_FLOW_TABLE_REAL_ENGINE
    // Its destructor empties the makers table, which must wait until the endpoint using those
    // makers is gone.
    network_.reset();
#endif
    peer_.reset();
    capture_.reset();
  }

  std::unique_ptr<StdoutCapture> capture_;
  std::unique_ptr<EapPeerDouble> peer_;
  std::unique_ptr<EndpointFlowDriver> driver_;
#ifdef OXA_FLOW_TABLE_REAL_ENGINE
  std::unique_ptr<RealEngineNetwork> network_;
#endif
};

TEST_P(EndpointFlowTable, Row) { RunFlowRow(GetParam(), driver_.get()); }

#ifdef OXA_FLOW_TABLE_HTTPS
constexpr bool kHttpsRows = true;
#else
constexpr bool kHttpsRows = false;
#endif

#ifdef OXA_FLOW_TABLE_REAL_ENGINE
#define OXA_FLOW_ROWS RealEngineFlows
std::vector<FlowRow> Rows() { return SelectRealEngineRows(); }
#else
#define OXA_FLOW_ROWS Flows
// The first argument agrees with host_level() of the driver above; the host-level test passes
// true.
std::vector<FlowRow> Rows() { return SelectFlowRows(false, kHttpsRows); }
#endif

// The rows are selected when the tests are registered, before any SetUp runs. Names from
// FlowRowName must be unique and made of letters, digits and underscores, or googletest rejects
// them.
INSTANTIATE_TEST_SUITE_P(OXA_FLOW_ROWS, EndpointFlowTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FlowRow>& info) {
                           return FlowRowName(info.param);
                         });

}  // namespace
}  // namespace oxa_test
