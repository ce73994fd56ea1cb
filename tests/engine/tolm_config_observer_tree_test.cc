/*
 * Checks how config observers are stored by dotted name and found again. A name is split into
 * segments that lead to a node, and a lookup returns that node's observers followed by those of
 * its ancestors, leaving out the root. Most tests go through the endpoint config store, which
 * passes names on; the last two use the tree directly.
 */
#include "engine/tolm_config_observer_tree.h"

#include <gtest/gtest.h>

#include "engine/tolm_endpoint_config.h"
#include "log_capture.h"

namespace {

// Does nothing when notified, as the tests compare only which observers are returned and in what
// order.
class FakeObserver : public oxa::TolmConfigObserver {
 public:
  void OnConfigItemUpdated(const std::shared_ptr<oxa::TolmConfigItem>&, int32_t) override {}
  const char* GetObserverName() const override { return "FakeObserver"; }
};

using Observers = std::vector<oxa::TolmConfigObserver*>;

TEST(TolmConfigObserverTreeTest, LookupYieldsNodeThenAncestors) {
  oxa::TolmEndpointConfig store;
  FakeObserver ab1, ab2, a1;
  ASSERT_TRUE(store.AddObserver("a.b", &ab1));
  ASSERT_TRUE(store.AddObserver("a", &a1));
  ASSERT_TRUE(store.AddObserver("a.b", &ab2));

  EXPECT_EQ(store.FindAllObservers("a.b"), (Observers{&ab1, &ab2, &a1}));
  EXPECT_EQ(store.FindAllObservers("a"), (Observers{&a1}));

  oxa_test::LogCapture capture;
  // An unknown name gives nothing, even though its ancestors "a.b" and "a" have observers.
  EXPECT_TRUE(store.FindAllObservers("a.b.c").empty());
  EXPECT_EQ(capture.Count("Did not find config[a.b.c]!!!"), 1);
}

TEST(TolmConfigObserverTreeTest, WildcardSegmentIsRefusedWithoutEndingTheProcess) {
  oxa::TolmEndpointConfig store;
  FakeObserver observer;
  oxa_test::LogCapture capture;
  EXPECT_FALSE(store.AddObserver("a.*", &observer));
  EXPECT_FALSE(store.AddObserver("*", &observer));
  EXPECT_TRUE(store.AddObserver("a.*x", &observer));  // only a whole "*" segment
  EXPECT_TRUE(store.FindAllObservers("a.*").empty());
  store.RemoveObserver("*.b", &observer);
  // Two adds, one lookup and one removal were refused; "a.*x" added no line.
  EXPECT_EQ(capture.Count("* Not allowed"), 4);
}

TEST(TolmConfigObserverTreeTest, DuplicatesCollapseOnlyWhenAdjacentAndRemoveTakesAll) {
  oxa::TolmEndpointConfig store;
  FakeObserver x, y;
  store.AddObserver("k", &x);
  store.AddObserver("k", &x);
  EXPECT_EQ(store.FindAllObservers("k"), (Observers{&x}));
  store.AddObserver("k", &y);
  store.AddObserver("k", &x);
  // The second x in a row was dropped, but with y in between x is stored again. One removal then
  // takes out both.
  EXPECT_EQ(store.FindAllObservers("k"), (Observers{&x, &y, &x}));
  store.RemoveObserver("k", &x);
  EXPECT_EQ(store.FindAllObservers("k"), (Observers{&y}));
  // Removing under a never-registered name only creates its empty nodes.
  store.RemoveObserver("never.seen", &y);
  EXPECT_TRUE(store.FindAllObservers("never.seen").empty());
  EXPECT_EQ(store.FindAllObservers("k"), (Observers{&y}));
}

TEST(TolmConfigObserverTreeTest, SplitsAtEveryDot) {
  using Segments = std::vector<std::string>;
  // Empty segments are kept at the front and in the middle but dropped at the end, so "a." leads
  // to the same node as "a". A colon does not split, which makes a parameter key a single segment.
  struct Case {
    std::string name;
    Segments segments;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a"}},
      {".a", {"", "a"}},
      {"system:logLevel", {"system:logLevel"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(oxa::TolmConfigObserverTree::SplitName(c.name), c.segments) << c.name;
}

TEST(TolmConfigObserverTreeTest, RootObserversAreNotReturned) {
  oxa::TolmConfigObserverTree tree;
  FakeObserver root_observer, a_observer;
  // An empty name has no segments and therefore means the root node.
  tree.GetOrAddNode("")->AddObserver(&root_observer);
  tree.GetOrAddNode("a")->AddObserver(&a_observer);
  EXPECT_EQ(tree.FindAllObservers("a"), (Observers{&a_observer}));
  EXPECT_TRUE(tree.FindAllObservers("").empty());
}

}  // namespace
