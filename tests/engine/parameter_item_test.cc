/*
 * Runs the engine's registered parameters and a few defined here through reads, typed sets and
 * text changes, then checks the stored value, the log line and the change handler. A text change
 * enters at handlerParameterChange with a group and a name, finds the items under "group:name",
 * and returns how many took the value. Parameters live as long as the process and several tests
 * leave theirs changed, so an expected default holds only while nothing earlier in the process has
 * written that parameter.
 */
#include "engine/parameter_item.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logging.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"
#include "log_capture.h"

namespace {

using oxa::ParameterChangeSource;
using oxa::ParameterItem;

// Parameters of this test binary, defined the way other libraries define
// theirs.
struct HandlerRecord {
  // Counts handler runs, so a test can tell a second call with equal values from no call at all.
  int calls = 0;
  int64_t old_value = 0;
  int64_t new_value = 0;
  std::thread::id thread;
};
// Global because the handler is a plain function with no context argument. The handler runs on
// whichever thread makes the change, so a test must join that thread before reading the record.
HandlerRecord g_record;

// Change handler for test_int32. The values arrive as untyped pointers and are read as int32_t
// here, so this handler fits 32-bit parameters only; they are copied at once into the wider record
// fields.
int RecordInt32(const char*, const char*, const void* old_value, const void* new_value) {
  ++g_record.calls;
  g_record.old_value = *static_cast<const int32_t*>(old_value);
  g_record.new_value = *static_cast<const int32_t*>(new_value);
  g_record.thread = std::this_thread::get_id();
  return 0;
}

// The macro yields an accessor, test_int32(), whose value() is read below. The 7 is the default
// that later shows up as the old value in the first logged change.
OXA_DEFINE_PARAMETER_INT32(test_int32, "unit", "int32", 7, &RecordInt32);
OXA_DEFINE_PARAMETER_INT64(test_int64, "unit", "int64", 1, nullptr);

// Looks up the item registered under a full "group:name" key and returns null when there is none.
// A key can have several observers of different kinds, so the name check must come before the
// static_cast, which does no check of its own. With several items under one key the first one
// found is returned.
const ParameterItem* FindItem(const std::string& key) {
  for (auto* observer : oxa::TolmEndpointConfig::GetInstance()->FindAllObservers(key)) {
    if (std::string(observer->GetObserverName()) == "ParameterItem")
      return static_cast<const ParameterItem*>(observer);
  }
  return nullptr;
}

TEST(RegisteredParametersTest, EveryParameterExistsWithItsDefaultFromLoad) {
  struct Row {
    const char* key;
    // The numeric code type() must return: rows with 1 are read through GetInt32, rows with 2
    // through GetInt64. The code is checked apart from the value because 50000000 would fit 32
    // bits although its parameter is a 64-bit one.
    int type;
    int64_t value;
  } rows[] = {
      {"system:ue_max_log_size", 2, 50000000},
      {"system:logLevel", 1, 0},
      {"system:enable_packet_history", 1, 0},
      {"system:AppServer_DlSlaveCnt", 1, 3},
      {"system:AppServer_UlSlaveCnt", 1, 1},
      {"system:DumpAllL2Data", 1, 0},
      {"system:memory_dump", 1, 0},
      {"system:DumpHop", 1, 0},
      {"system:add_quic_reserve_bits_in_packet", 1, 1},
      {"system:net_closed", 1, 0},
      {"system:enable_l2_large_window", 1, 1},
      {"system:enable_bypass", 1, 1},
      {"system:ignore_recv_number_value", 1, 0},
      {"system:bypass_max_port", 1, 10000},
      {"system:bypass_min_port", 1, 5000},
      {"system:L2_enabled", 1, 1},
      {"system:max_L1_reconnect_count", 1, 3},
      {"system:app_server_enabled", 1, 1},
      {"system:bgw_enabled", 1, 1},
      {"system:buffer_node_count", 1, 3},
      {"system:buffer_tcp", 1, 1},
      {"system:buffer_udp", 1, 1},
      {"system:client_mtu_enabled", 1, 0},
      {"system:enable_ue_L2_timeout", 1, 1},
      {"system:null_encrypt_disabled", 1, 0},
      {"system:fetch_tcp", 1, 1},
      {"system:fetch_udp", 1, 1},
      {"system:increase_tolm_fd_number", 1, 1000},
      {"system:key_exchange_interval", 1, 1728000},
      {"system:max_key_exchange_number", 2, 0xFFFF00000000LL},
      {"system:initial_max_tolm_fd_number", 1, 20001},
      {"system:initial_tolm_fd_number", 1, 1},
      {"system:protocol_thread_num", 1, 20},
      {"system:quic_connection_timeout", 1, 60},
      {"system:quic_connection_timeout_ue", 1, 30},
      {"system:quic_chelo_timeout", 1, 10},
      {"system:relay_enabled", 1, 1},
      {"system:udp_repeater_enabled", 1, 0},
      {"system:init_database", 1, 0},
      {"monitor:epoll_loop_throughput", 1, 60},
      {"monitor:layer_one_slave", 1, 60},
      {"monitor:layer_two_thread_throughput", 1, 60},
      {"monitor:relay_port_throughput", 1, 60},
      {"monitor:rtt_statistic", 1, 60},
      {"monitor:server_endpoint_counter_statistic", 1, 60},
      {"monitor:total_online_user", 1, 60},
      {"test:enable_large_flowcontrol_window", 1, 0},
      {"test:enable_snmp_subagent", 1, 1},
      {"test:enable_statistic", 1, 1},
      {"test:key_client_msg_filter", 1, 255},
      {"test:param_provision_otap_mock_ret", 1, 0},
      {"test:L2DataTestEnd", 1, 0},
      {"test:socket_test_target", 2, 0},
      {"DnsService:Port", 1, 51},
      {"DNSService:Workers", 1, 1},
      {"EAPService:Port", 1, 1090},
      {"EAPService:Workers", 1, 1},
      {"ProxyService:TcpPort", 1, 1080},
      {"ProxyService:UdpPort", 1, 1081},
      {"ProxyService:Workers", 1, 10},
      {"oxa_policy_poller:WaitTimeout", 1, 2000},
      {"oxad_policy:Port", 1, 1091},
      {"Padding:DelayTm", 1, 1},
      {"Padding:Mode", 1, 0},
      {"nwtcp:ios_nw_read_max_len", 1, 320000},
      {"nwtcp:DebugLog", 1, 0},
      {"nwtcp:InfoLog", 1, 0},
      {"key:DebugLog", 1, 0},
      {"socket:DebugLog", 1, 0},
      {"socket:InfoLog", 1, 0},
      {"vpn:TunnelConnLog", 1, 0},
      {"vpn:TunnelStackLog", 1, 0},
      {"vpn:TunnelRWLog", 1, 0},
      // Log switches: 32-bit, range 0..0xFFFFFF.
      {"global:interface", 1, 1},
      {"debug:debug", 1, 1},
      {"system:epoll_port", 1, 0},
      {"system:Alarm", 1, 0},
      {"module:Database", 1, 0},
      {"socket:EpollPoller", 1, 0},
      {"socket:multiPoller", 1, 0},
      {"socket:TRX", 1, 0},
      {"NAT_HOLE:Debug", 1, 0},
      {"NAT_HOLE:Infor", 1, 1},
      {"vpn:Debug", 1, 0},
      {"vpn:DnsDebug", 1, 0},
      {"vpn:Infor", 1, 0},
      {"Server:QuicServer", 1, 0},
      {"test:enable_snmp_log", 1, 0},
      {"hook:Chrome", 1, 0},
      {"db:MySQL", 1, 0},
  };
  for (const Row& row : rows) {
    const ParameterItem* item = FindItem(row.key);
    // Fatal, unlike the checks after it, because the next lines dereference the item. A wrong type
    // or value is reported and the loop goes on to the next row.
    ASSERT_NE(item, nullptr) << row.key;
    EXPECT_EQ(item->type(), row.type) << row.key;
    int64_t value = row.type == oxa::PARAM_TYPE_INT32 ? item->GetInt32() : item->GetInt64();
    EXPECT_EQ(value, row.value) << row.key;
  }
  // Keys are case-sensitive: these are two groups.
  EXPECT_EQ(FindItem("DNSService:Port"), nullptr);
}

TEST(RegisteredParametersTest, LogSwitchLevelsAndRanges) {
  struct Row {
    // A reference, so the checks read the registered item itself.
    oxa::LogItem& item;
    int level;
  } rows[] = {
      {oxa::channel::global_interface(), 0}, {oxa::channel::system_epoll_port(), 0},
      {oxa::channel::socket_TRX(), 4},       {oxa::GetDebugLogItem(), 4},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.item.level(), row.level) << row.item.group() << ":" << row.item.name();
    EXPECT_EQ(row.item.item()->minimum(), 0);
    EXPECT_EQ(row.item.item()->maximum(), 0xFFFFFF);
  }
  // Compares addresses: both accessors must give the same object, so a change to debug:debug is
  // seen through either of them.
  EXPECT_EQ(&oxa::GetDebugLogItem(), &oxa::channel::debug_debug());
  // Unlike the log switches above, these two have bounds at the limits of their integer type.
  EXPECT_EQ(oxa::param::system_logLevel().item()->minimum(), INT32_MIN);
  EXPECT_EQ(oxa::param::system_max_key_exchange_number().item()->maximum(), INT64_MAX);
}

// Each text goes to a 32-bit and a 64-bit parameter. Leading spaces and a sign are accepted,
// parsing stops at the first character that is not a digit, and text without digits gives 0.
// Values too large for the type are clamped, not wrapped: 281470681743361 becomes INT32_MAX in the
// first and is kept whole in the second.
TEST(ParameterItemTest, TextIsParsedByTypeWithoutRangeCheck) {
  struct Case {
    const char* text;
    int32_t as_int32;
    int64_t as_int64;
  } cases[] = {
      {"12", 12, 12},
      {"  -5", -5, -5},
      {"+3x", 3, 3},
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"281470681743361", INT32_MAX, 281470681743361LL},
      {"-99999999999", INT32_MIN, -99999999999LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParameterItem::handlerParameterChange("unit", "int32", c.text), 1);
    EXPECT_EQ(test_int32().value(), c.as_int32) << c.text;
    ParameterItem::handlerParameterChange("unit", "int64", c.text);
    EXPECT_EQ(test_int64().value(), c.as_int64) << c.text;
  }
  // Recorded ranges are not enforced.
  ParameterItem::handlerParameterChange("socket", "TRX", "20000000");
  // 20000000 is above the recorded maximum of 0xFFFFFF, which is 16777215, and is still stored as
  // given.
  EXPECT_EQ(oxa::channel::socket_TRX().item()->GetInt32(), 20000000);
  EXPECT_TRUE(oxa::channel::socket_TRX().IsEnabled());
}

TEST(ParameterItemTest, ChangeIsLoggedAndHandledOnTheChangingThreadEvenWhenUnchanged) {
  oxa_test::LogCapture capture;
  // Earlier changes to test_int32 in the same process have run the handler too, so the count has
  // to start from zero here.
  g_record = {};
  std::thread changer([] { ParameterItem::handlerParameterChange("unit", "int32", "9"); });
  // The id must be taken before join(), after which the thread object no longer names a thread.
  std::thread::id changer_id = changer.get_id();
  changer.join();
  EXPECT_EQ(g_record.calls, 1);
  // 7 is the default from the definition, so test_int32 must not have been changed before this
  // test.
  EXPECT_EQ(g_record.old_value, 7);
  EXPECT_EQ(g_record.new_value, 9);
  EXPECT_EQ(g_record.thread, changer_id);

  // Writing 9 over 9 is not skipped: the handler runs again and a "from 9 to 9" line is logged.
  // Handlers must therefore cope with equal old and new values.
  ParameterItem::handlerParameterChange("unit", "int32", "9");
  EXPECT_EQ(g_record.calls, 2);
  EXPECT_EQ(g_record.old_value, 9);
  EXPECT_EQ(capture.Count("ParameterItem::CallChangeHandler, param unit:int32 from 7 to 9"), 1);
  EXPECT_EQ(capture.Count("ParameterItem::CallChangeHandler, param unit:int32 from 9 to 9"), 1);

  // A 64-bit value is logged in full.
  ParameterItem::handlerParameterChange("system", "max_key_exchange_number", "1");
  // The default 0xFFFF00000000 is 281470681743360. Its low 32 bits are all zero, so a log line cut
  // to 32 bits would read "from 0".
  EXPECT_EQ(capture.Count("param system:max_key_exchange_number from 281470681743360 to 1"), 1);
}

TEST(ParameterItemTest, UnknownKeyIsLoggedAndChangesNothing) {
  oxa_test::LogCapture capture;
  // The result is the number of items changed, so 0 means that the key was not found.
  EXPECT_EQ(ParameterItem::handlerParameterChange("no", "such", "1"), 0);
  EXPECT_EQ(capture.Count("ParameterItem::handlerParameterChange error ,param no:such not found  "),
            1);
}

TEST(ParameterItemTest, EveryItemOfAKeyTakesTheValueAndMembersUnregister) {
  // Two items may share one key. Each registers itself when constructed and leaves when destroyed,
  // and the unique_ptrs let the test choose that moment; the returned count follows, going from 2
  // to 1 to 0.
  auto first = std::make_unique<oxa::LogItem>(4, "unit", "shared", 0);
  auto second = std::make_unique<oxa::LogItem>(4, "unit", "shared", 0);
  EXPECT_EQ(ParameterItem::handlerParameterChange("unit", "shared", "1"), 2);
  EXPECT_TRUE(first->IsEnabled());
  EXPECT_TRUE(second->IsEnabled());
  first.reset();
  EXPECT_EQ(ParameterItem::handlerParameterChange("unit", "shared", "0"), 1);
  EXPECT_FALSE(second->IsEnabled());
  second.reset();
  EXPECT_EQ(ParameterItem::handlerParameterChange("unit", "shared", "1"), 0);
}

// The source argument decides: two switches refuse a change that comes from the log config file,
// while the same call without a source, or a setter in code, goes through. A refusal returns 0, as
// an unknown key does, and only the log line tells the two apart.
TEST(ParameterItemTest, SecuritySwitchesAreRefusedFromTheFileButNotFromCode) {
  for (const char* name : {"null_encrypt_disabled", "ignore_recv_number_value"}) {
    oxa_test::LogCapture capture;
    EXPECT_EQ(ParameterItem::handlerParameterChange("system", name, "1",
                                                    ParameterChangeSource::kLogConfigFile),
              0);
    EXPECT_EQ(capture.Count(std::string("param system:") + name + " refused from logConfig.cfg"),
              1);
  }
  EXPECT_FALSE(IsNullEncryptDisabled());
  EXPECT_EQ(oxa::param::system_ignore_recv_number_value().value(), 0);

  // Ordinary parameters follow the file.
  ParameterItem::handlerParameterChange("system", "buffer_tcp", "0",
                                        ParameterChangeSource::kLogConfigFile);
  EXPECT_FALSE(IsBufferTcpEnabled());

  // The same key and value as in the loop, now with the default source.
  ParameterItem::handlerParameterChange("system", "null_encrypt_disabled", "1");
  EXPECT_TRUE(IsNullEncryptDisabled());
  SetIgnoreRecvNumberValue();
  EXPECT_EQ(oxa::param::system_ignore_recv_number_value().value(), 1);
}

// A change of system:logLevel must reach the base logging library at once. Levels above 3 are cut
// to 3, so "9" gives 3, while negative ones pass unchanged, so "-3" gives -3. VLOG(1) is on from
// -1 downwards, and INFO messages are created up to level 0.
TEST(ParameterItemTest, LogLevelDrivesBaseLoggingThresholds) {
  struct Case {
    const char* text;
    int min_level;
    bool verbose1;
    bool info;
  } cases[] = {
      {"-1", -1, true, true}, {"abc", 0, false, true}, {"1", 1, false, false},
      {"9", 3, false, false}, {"-3", -3, true, true},  {"0", 0, false, true},
  };
  oxa_test::LogCapture capture;
  for (const Case& c : cases) {
    ParameterItem::handlerParameterChange("system", "logLevel", c.text);
    EXPECT_EQ(base::GetMinLogLevel(), c.min_level) << c.text;
    EXPECT_EQ(base::VlogIsOn(1), c.verbose1) << c.text;
    EXPECT_EQ(base::ShouldCreateLogMessage(base::LOG_INFO), c.info) << c.text;
  }
  // Comes from the step from the first row to the second, where "abc" is parsed as 0. The last row
  // leaves the level at its default of 0.
  EXPECT_EQ(capture.Count("param system:logLevel from -1 to 0"), 1);
}

TEST(ParameterItemTest, VerboseRegistrationLinesFollowTheLogLevel) {
  oxa_test::LogCapture capture;
  // At level -1 the item in the block below logs one line when it registers and one when its scope
  // ends.
  ParameterItem::handlerParameterChange("system", "logLevel", "-1");
  { oxa::LogItem item(4, "unit", "verbose", 0); }
  // Back at 0 the same construction and destruction leave no line at all.
  ParameterItem::handlerParameterChange("system", "logLevel", "0");
  { oxa::LogItem item(4, "unit", "quiet", 0); }
  EXPECT_EQ(capture.Count("ParameterItem::InsertSorted param: unit:verbose"), 1);
  EXPECT_EQ(capture.Count("ParameterItem::Remove param: unit:verbose"), 1);
  EXPECT_EQ(capture.Count("unit:quiet"), 0);
}

TEST(ParameterItemTest, FloatAndTextItemsBehaveByType) {
  // The float item works on this outside cell rather than on storage of its own, as the load after
  // SetFloat shows. It is declared first so that it is destroyed after the item.
  std::atomic<float> cell{1.5f};
  ParameterItem float_item("unit", "float", &cell, nullptr, 0, 10);
  ParameterItem text_item("unit", "text", std::string("dflt"), nullptr);
  EXPECT_EQ(text_item.GetString(), "dflt");
  // Access by the wrong type fails quietly: GetString on a float gives nullopt, GetInt32 on a text
  // gives 0, and SetInt32 on a text returns false and leaves it as it was, which the later "from
  // dflt" line confirms.
  EXPECT_EQ(float_item.GetString(), std::nullopt);
  EXPECT_EQ(text_item.GetInt32(), 0);
  EXPECT_FALSE(text_item.SetInt32(3));
  EXPECT_TRUE(float_item.SetFloat(2.5f));
  EXPECT_FLOAT_EQ(cell.load(), 2.5f);

  oxa_test::LogCapture capture;
  // Trailing characters are dropped for floats as for integers, whereas a text item takes the
  // whole string.
  ParameterItem::handlerParameterChange("unit", "float", "0.25x");
  ParameterItem::handlerParameterChange("unit", "text", "new-text");
  EXPECT_FLOAT_EQ(float_item.GetFloat(), 0.25f);
  EXPECT_EQ(text_item.GetString(), "new-text");
  EXPECT_EQ(capture.Count("param unit:float from 2.5 to 0.25"), 1);
  EXPECT_EQ(capture.Count("param unit:text from dflt to new-text"), 1);
}

// The TUN service's text parameters: defaults, and a file's change read
// while another thread changes them (the copy is taken under a lock).
TEST(ParameterItemTest, TextParametersOfTheTunServiceKeepTheirDefaultsAndFollowChanges) {
  EXPECT_EQ(oxa::param::vpn_TunNamePrefix().value(), "oxatun");
  EXPECT_EQ(oxa::param::vpn_ServiceAuthFile().value(), "/etc/oxa/route-service.auth");
  EXPECT_EQ(oxa::param::vpn_TunnelDnsServer().value(), "114.114.114.114");
  std::thread changer([] {
    // The last pass has i = 199, which is odd, so the first of the two addresses is the final
    // value checked after the join.
    for (int i = 0; i < 200; ++i) {
      ParameterItem::handlerParameterChange("vpn", "TunnelDnsServer", i % 2 ? "198.51.100.53" : "192.0.2.53",
                                            oxa::ParameterChangeSource::kLogConfigFile);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // One copy is compared with all three candidates. Reading the parameter anew for each
    // comparison could fail when a change falls in between. The default is allowed because the
    // first write may not have happened yet.
    const std::string v = oxa::param::vpn_TunnelDnsServer().value();
    EXPECT_TRUE(v == "198.51.100.53" || v == "192.0.2.53" || v == "114.114.114.114") << v;
  }
  changer.join();
  EXPECT_EQ(oxa::param::vpn_TunnelDnsServer().value(), "198.51.100.53");
  // Puts the default back for whatever runs later in this process.
  oxa::param::vpn_TunnelDnsServer().set_value("114.114.114.114");
}

TEST(ParameterItemTest, StoreUpdatesReachParametersExceptDeletes) {
  oxa_test::LogCapture capture;
  auto item = std::make_shared<oxa::TolmConfigItem>("unit:int32", "42");
  // FindItem returns a const pointer although the store hands out a mutable one, so the cast only
  // takes off what the helper added.
  auto* observer = const_cast<ParameterItem*>(FindItem("unit:int32"));
  observer->OnConfigItemUpdated(item, oxa::CONFIG_ITEM_MODIFY);
  EXPECT_EQ(test_int32().value(), 42);
  // A new value is set before the delete, so a delete that was wrongly applied would show as 43
  // instead of 42.
  item->value = "43";
  observer->OnConfigItemUpdated(item, oxa::CONFIG_ITEM_DELETE);
  EXPECT_EQ(test_int32().value(), 42);
  EXPECT_EQ(capture.Count("ParameterItem::OnConfigItemUpdated config item deleted!!!"), 1);
}

}  // namespace
