// Who listens to which configuration item. Names are cut at dots into a tree
// of segments; a lookup yields the observers of the name's node and of every
// ancestor, so an observer at a dotted prefix hears everything below it.
// The tree has no lock: the store calls it under its observer lock.
#ifndef ENGINE_TOLM_CONFIG_OBSERVER_TREE_H_
#define ENGINE_TOLM_CONFIG_OBSERVER_TREE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/tolm_config_observer.h"

namespace oxa {

class TolmConfigObserverTreeNode {
 public:
  // |parent| is null for the root, which then counts as its own parent.
  TolmConfigObserverTreeNode(TolmConfigObserverTreeNode* parent, std::string segment);
  ~TolmConfigObserverTreeNode();
  TolmConfigObserverTreeNode(const TolmConfigObserverTreeNode&) = delete;
  TolmConfigObserverTreeNode& operator=(const TolmConfigObserverTreeNode&) = delete;

  TolmConfigObserverTreeNode* parent() const { return parent_; }
  const std::string& segment() const { return segment_; }
  bool is_root() const { return parent_ == this; }
  const std::vector<TolmConfigObserver*>& observers() const { return observers_; }

  TolmConfigObserverTreeNode* FindChild(const std::string& segment) const;
  TolmConfigObserverTreeNode* GetOrAddChild(const std::string& segment);

  // Appends, then drops consecutive duplicates: adding the same observer
  // twice in a row keeps one entry.
  void AddObserver(TolmConfigObserver* observer);
  // Removes every entry equal to |observer|.
  void RemoveObserver(TolmConfigObserver* observer);

 private:
  TolmConfigObserverTreeNode* parent_;
  std::string segment_;
  std::map<std::string, std::shared_ptr<TolmConfigObserverTreeNode>> children_;
  std::vector<TolmConfigObserver*> observers_;  // not owned
};

class TolmConfigObserverTree {
 public:
  TolmConfigObserverTree();
  ~TolmConfigObserverTree();
  TolmConfigObserverTree(const TolmConfigObserverTree&) = delete;
  TolmConfigObserverTree& operator=(const TolmConfigObserverTree&) = delete;

  // The node of |name|, created along the way. A segment of exactly "*" is
  // refused (logged) and gives null: wildcards do not exist.
  TolmConfigObserverTreeNode* GetOrAddNode(const std::string& name);
  // The node of |name| or null; the root for an empty name.
  TolmConfigObserverTreeNode* FindNode(const std::string& name) const;
  // Observers of the node, then of each ancestor below the root.
  std::vector<TolmConfigObserver*> FindAllObservers(const std::string& name) const;

  // Splitting rule: every dot cuts; an empty name has no segment; adjacent
  // dots give an empty segment; a trailing dot adds none.
  static std::vector<std::string> SplitName(const std::string& name);

 private:
  std::unique_ptr<TolmConfigObserverTreeNode> root_;
};

}  // namespace oxa

#endif  // ENGINE_TOLM_CONFIG_OBSERVER_TREE_H_
