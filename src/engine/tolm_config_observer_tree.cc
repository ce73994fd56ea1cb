/*
 * Files configuration observers in a tree whose path is the dot-separated name. GetOrAddNode
 * builds the path, FindNode walks it without creating anything, and FindAllObservers climbs from
 * the found node through the parent links. Parents own their children, and nodes are not removed
 * one by one, so a node pointer stays valid as long as the tree. Observers are held as bare
 * pointers and must be removed before they are destroyed.
 */
#include "engine/tolm_config_observer_tree.h"

#include <algorithm>

#include "base/logging.h"

namespace oxa {

namespace {
constexpr char kWildcard[] = "*";
}  // namespace

TolmConfigObserverTreeNode::TolmConfigObserverTreeNode(TolmConfigObserverTreeNode* parent,
                                                       std::string segment)
    : parent_(parent ? parent : this), segment_(std::move(segment)) {}

TolmConfigObserverTreeNode::~TolmConfigObserverTreeNode() {
  LOG(INFO) << " TolmConfigObserverTreeNode[" << segment_ << "]:" << static_cast<const void*>(this)
            << " destructed!!!";
}

TolmConfigObserverTreeNode* TolmConfigObserverTreeNode::FindChild(
    const std::string& segment) const {
  auto it = children_.find(segment);
  return it == children_.end() ? nullptr : it->second.get();
}

TolmConfigObserverTreeNode* TolmConfigObserverTreeNode::GetOrAddChild(
    const std::string& segment) {
  // operator[] inserts an empty slot for a new segment, and the reference lets the next line fill
  // it in place.
  auto& child = children_[segment];
  if (!child) child = std::make_shared<TolmConfigObserverTreeNode>(this, segment);
  return child.get();
}

void TolmConfigObserverTreeNode::AddObserver(TolmConfigObserver* observer) {
  observers_.push_back(observer);
  // Only neighbours are merged: adding A, B, A keeps three entries, and RemoveObserver(A) then
  // leaves just B.
  observers_.erase(std::unique(observers_.begin(), observers_.end()), observers_.end());
}

void TolmConfigObserverTreeNode::RemoveObserver(TolmConfigObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                   observers_.end());
}

TolmConfigObserverTree::TolmConfigObserverTree()
    : root_(std::make_unique<TolmConfigObserverTreeNode>(nullptr, std::string())) {}

TolmConfigObserverTree::~TolmConfigObserverTree() = default;

// "a..b." gives "a", "" and "b": after the last dot start equals the size, which ends the loop.
std::vector<std::string> TolmConfigObserverTree::SplitName(const std::string& name) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      segments.push_back(name.substr(start));
      break;
    }
    segments.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return segments;
}

// An empty name gives the root. With "a.*" the result is null, but the node "a" made before the
// star stays in the tree, so callers must check the result.
TolmConfigObserverTreeNode* TolmConfigObserverTree::GetOrAddNode(const std::string& name) {
  TolmConfigObserverTreeNode* node = root_.get();
  for (const std::string& seg : SplitName(name)) {
    if (seg == kWildcard) {
      LOG(ERROR) << "Check failed: seg != \"*\". " << " * Not allowed, name: " << name;
      return nullptr;
    }
    node = node->GetOrAddChild(seg);
    VLOG(1) << "oxa::TolmConfigObserverTree::GetOrAddNode" << "node[" << seg
            << "]:" << static_cast<const void*>(node);
  }
  return node;
}

TolmConfigObserverTreeNode* TolmConfigObserverTree::FindNode(const std::string& name) const {
  TolmConfigObserverTreeNode* node = root_.get();
  for (const std::string& seg : SplitName(name)) {
    if (seg == kWildcard) {
      LOG(ERROR) << "Check failed: seg != \"*\". " << " * Not allowed, name: " << name;
      return nullptr;
    }
    node = node->FindChild(seg);
    // One missing segment ends the search; the nearest existing ancestor is not returned in its
    // place.
    if (!node) return nullptr;
    LOG(INFO) << "oxa::TolmConfigObserverTree::FindNode" << " seg: " << seg
              << static_cast<const void*>(node);
  }
  return node;
}

// The full name must have a node of its own: with only "a" in the tree, looking up "a.b" gives an
// empty result even if "a" has observers.
std::vector<TolmConfigObserver*> TolmConfigObserverTree::FindAllObservers(
    const std::string& name) const {
  std::vector<TolmConfigObserver*> result;
  const TolmConfigObserverTreeNode* node = FindNode(name);
  if (!node) {
    LOG(INFO) << "oxa::TolmConfigObserverTree::FindAllObservers" << " Did not find config["
              << name << "]!!!";
    return result;
  }
  // For "a.b.c" this yields the observers of c, then b, then a. It stops before the root, which is
  // its own parent and would otherwise loop forever, so observers added under the empty name are
  // not returned. An observer present at two levels appears twice.
  for (; !node->is_root(); node = node->parent())
    result.insert(result.end(), node->observers().begin(), node->observers().end());
  return result;
}

}  // namespace oxa
