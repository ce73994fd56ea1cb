/*
 * Checks a store that keeps settings as text under a name and parses that text when a typed getter
 * asks for it. Items enter through string maps, a settings file, Initialize with its host items
 * and switches, or update batches, and a later entry replaces an earlier one of the same name.
 * Each test builds its own store, so nothing carries over between them. Tests that load a file
 * write it first, in a scope that closes the stream before the store reads it.
 */
#include "engine/tolm_endpoint_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.h"

namespace {

using oxa::TolmEndpointConfig;

// The defaults passed here (99, true and "x") differ from what at least one case expects, so a
// getter that fell back to its default would be caught.
TEST(TolmEndpointConfigTest, TypedGettersFollowTheStrtolRules) {
  struct Case {
    std::string text;
    // The parsed value is clamped to signed 32 bits and then viewed as unsigned: "-1" gives
    // 4294967295, and "-99999999999" clamps to -2147483648, which reads as 2147483648. Parsing is
    // decimal and stops at the first foreign character, so "0x10" is 0.
    uint32_t as_uint;
    // True only for a signed value above zero, which is why "-1" is false although its unsigned
    // view is large.
    bool as_bool;
  } cases[] = {
      {"true", 0, false},         {"yes", 0, false},
      {"0", 0, false},            {" 7", 7, true},
      {"1", 1, true},             {"2", 2, true},
      {"-1", 4294967295u, false}, {"12abc", 12, true},
      {"99999999999", 2147483647u, true},
      {"-99999999999", 2147483648u, false},
      {"", 0, false},             {"+5", 5, true},
      {"0x10", 0, false},
  };
  TolmEndpointConfig store;
  for (const Case& c : cases) {
    store.AddConfigItemsFromStringMap({{"item", c.text}});
    EXPECT_EQ(store.GetUint32("item", false, 99), c.as_uint) << "'" << c.text << "'";
    EXPECT_EQ(store.GetBool("item", false, true), c.as_bool) << "'" << c.text << "'";
    EXPECT_EQ(store.GetString("item", false, "x"), c.text);
  }
}

TEST(TolmEndpointConfigTest, AbsentItemsAreAddedOnlyWhenAsked) {
  TolmEndpointConfig store;
  {
    oxa_test::LogCapture capture;
    // With false as second argument an absent item yields the empty value of its type, not the
    // default that was passed, and the store is left unchanged.
    EXPECT_EQ(store.GetString("s", false, "dflt"), "");
    EXPECT_EQ(store.GetUint32("u", false, 5), 0u);
    EXPECT_FALSE(store.GetBool("b", false, true));
    EXPECT_EQ(capture.Count("Check failed: 0 && \"undefined config name\". s"), 1);
    EXPECT_FALSE(store.HasConfig("s") || store.HasConfig("u") || store.HasConfig("b"));
  }
  // With true the default is returned and also stored as text. The value lies above 2147483647, so
  // parsing it back would clamp it; the stored text is therefore checked with GetString.
  EXPECT_EQ(store.GetUint32("u", true, 4000000000u), 4000000000u);
  EXPECT_TRUE(store.HasConfig("u"));
  EXPECT_EQ(store.GetString("u", false, ""), "4000000000");
  EXPECT_TRUE(store.GetBool("b", true, true));
  EXPECT_EQ(store.GetString("b", false, ""), "1");
  EXPECT_FALSE(store.GetBool("b0", true, false));
  EXPECT_EQ(store.GetString("b0", false, "x"), "0");
  EXPECT_EQ(store.GetString("s", true, "dflt"), "dflt");
  // A stored value wins over a later default.
  EXPECT_EQ(store.GetString("s", true, "other"), "dflt");
}

TEST(TolmEndpointConfigTest, StringListIsSplitAtCommasAndTrimmed) {
  TolmEndpointConfig store;
  store.AddConfigItemsFromStringMap({{"list", " a, b ,,c"}});
  // The empty piece between two adjacent commas is kept, so later pieces hold their positions.
  EXPECT_EQ(store.GetStringList("list"), (std::vector<std::string>{"a", "b", "", "c"}));
  oxa_test::LogCapture capture;
  EXPECT_TRUE(store.GetStringList("none").empty());
  EXPECT_EQ(capture.Count("undefined config name: none"), 1);
}

TEST(TolmEndpointConfigTest, InitializeWithoutSwitchesLeavesAnEmptyCfgItem) {
  TolmEndpointConfig store;
  store.Initialize({{"cfg", "from-host"}, {"fgw", "1.2.3.4"}}, nullptr);
  // GetString gives "" for an absent item too, so only HasConfig can tell that the item exists
  // with empty text.
  EXPECT_TRUE(store.HasConfig("cfg"));
  EXPECT_EQ(store.GetString("cfg", false, "x"), "");
  EXPECT_EQ(store.GetString("fgw", false, ""), "1.2.3.4");
  // The death test runs its statement in a child process, so the failed check ends that child and
  // not the test program.
  EXPECT_DEATH(store.Initialize({}, nullptr),
               "Check failed: is_initialized_ == false\\. "
               "oxa::TolmEndpointConfig::Initialize should not run twice!!!");
}

TEST(TolmEndpointConfigTest, SwitchesAreRenamedLoadTheirFileAndOverrideHostItems) {
  {
    std::ofstream file("settings.cfg");
    file << "from_file = f\nfgw = file-fgw\n";
  }
  TolmEndpointConfig store;
  TolmEndpointConfig::StringMap switches = {
      {"host", "h1"}, {"cfg", "settings.cfg"}, {"fgw", "switch-fgw"}};
  // "fgw" comes from three places and ends as the switch value, ahead of both file and host. The
  // "host" switch is stored under tolm_endpoint_hostname and there replaces the host item.
  store.Initialize({{"fgw", "host-fgw"}, {"tolm_endpoint_hostname", "host-name"}}, &switches);
  EXPECT_EQ(store.GetString("tolm_endpoint_hostname", false, ""), "h1");
  EXPECT_FALSE(store.HasConfig("host"));
  // This item exists only in the file, so it proves that the file was loaded even though its "fgw"
  // lost.
  EXPECT_EQ(store.GetString("from_file", false, ""), "f");
  EXPECT_EQ(store.GetString("fgw", false, ""), "switch-fgw");
  EXPECT_EQ(store.GetString("cfg", false, ""), "settings.cfg");
}

TEST(TolmEndpointConfigTest, SettingsFileLexicon) {
  {
    std::ofstream file("lexicon.cfg");
    // The first '=' splits a line, so "c==d" gives "c" with the value "=d", and "=x" gives an
    // empty name. Blanks and the carriage return are dropped, tabs are not. Comment and empty
    // lines count towards the line number.
    file << "a = b # note\n"    // 1
            "# a comment\n"      // 2
            "\n"                 // 3
            "c==d\n"             // 4
            "=x\n"               // 5
            "ab\n"               // 6
            "a\n"                // 7
            "tab\t=\tv\r\n"      // 8: tabs stay
            "dup=1\ndup=2\n";    // 9, 10
  }
  TolmEndpointConfig store;
  testing::internal::CaptureStdout();
  store.LoadFromFile("lexicon.cfg");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "configure file line  6 error ,missed = !!!\n");
  EXPECT_EQ(store.GetString("a", false, ""), "b");
  EXPECT_EQ(store.GetString("c", false, ""), "=d");
  EXPECT_EQ(store.GetString("", false, ""), "x");
  EXPECT_EQ(store.GetString("tab\t", false, ""), "\tv");
  EXPECT_EQ(store.GetString("dup", false, ""), "2");
  EXPECT_FALSE(store.HasConfig("ab"));
}

TEST(TolmEndpointConfigTest, LongLinesContinueAsTheNextLine) {
  {
    std::ofstream file("long.cfg");
    // One read takes at most 511 characters: "k=" plus 509 times 'v' fills it, so the break falls
    // just before "next". With one more 'v' the second item would be named "vnext".
    file << "k=" << std::string(509, 'v') << "next=1\n";  // 511 characters, then "next=1"
  }
  TolmEndpointConfig store;
  store.LoadFromFile("long.cfg");
  EXPECT_EQ(store.GetString("k", false, "").size(), 509u);
  EXPECT_EQ(store.GetString("next", false, ""), "1");
}

TEST(TolmEndpointConfigTest, UnreadableSettingsFileIsReportedAndAddsNothing) {
  TolmEndpointConfig store;
  oxa_test::LogCapture capture;
  store.LoadFromFile("missing.cfg");
  // This failed check only logs and lets the process go on, unlike the one for a second
  // Initialize.
  EXPECT_EQ(capture.Count("Check failed: 0. open param filemissing.cfg failed!"), 1);
}

// Turns each call into "name=value/operation", so a single vector comparison covers order, values
// and operation codes.
class RecordingObserver : public oxa::TolmConfigObserver {
 public:
  void OnConfigItemUpdated(const std::shared_ptr<oxa::TolmConfigItem>& item,
                           int32_t operation) override {
    seen.push_back(item->name + "=" + item->value + "/" + std::to_string(operation));
  }
  const char* GetObserverName() const override { return "RecordingObserver"; }
  std::vector<std::string> seen;
};

TEST(TolmEndpointConfigTest, SourceUpdatesChangeItemsAndReachObservers) {
  TolmEndpointConfig store;
  RecordingObserver observer;
  store.AddObserver("n", &observer);
  // The batch is applied in order. A modify of the absent "other" creates it, while the unknown
  // operation 7 neither changes the item nor reaches the observer.
  store.OnConfigItemUpdated({{"n", oxa::CONFIG_ITEM_ADD, "1"},
                             {"n", oxa::CONFIG_ITEM_MODIFY, "2"},
                             {"other", oxa::CONFIG_ITEM_MODIFY, "o"},
                             {"n", 7, "ignored"}});
  EXPECT_EQ(store.GetString("n", false, ""), "2");
  EXPECT_EQ(store.GetString("other", false, ""), "o");
  store.OnConfigItemUpdated({{"n", oxa::CONFIG_ITEM_DELETE, ""}});
  EXPECT_FALSE(store.HasConfig("n"));
  // The delete reports the last stored value "2", although the update itself carried an empty one.
  // The change to "other" is missing because the observer was added for "n" alone.
  EXPECT_EQ(observer.seen, (std::vector<std::string>{"n=1/0", "n=2/1", "n=2/2"}));
}

}  // namespace
