// Group managers: decide which command group each op of a compile belongs to
// and keep the ordered list of groups that command generation walks.
//
// GroupManagerSimple ("common") puts every op, in the order given, into one
// group; it is the one the pipeline uses. GroupManagerByDev ("dev") builds
// groups of one device each along the input edges of the graph.
#pragma once

#include <memory>
#include <string_view>

#include "quarlix/grouping/group.h"

namespace quarlix {

class GroupManager {
 public:
  GroupManager() = default;
  virtual ~GroupManager() = default;
  GroupManager(const GroupManager&) = delete;
  GroupManager& operator=(const GroupManager&) = delete;

  // The manager's own list of groups (not a copy).
  GroupList& groups() { return _groups; }
  const GroupList& groups() const { return _groups; }

  // Places every op in a group and sets its group_id. The base does nothing.
  virtual void assign_ops_to_group(const OpList& ops);
  // Drops groups after command generation. The base does nothing.
  virtual void simplify_groups();

 protected:
  GroupList _groups;
};

class GroupManagerSimple : public GroupManager {
 public:
  // Every op, in order, goes straight into the first group's op list (no
  // extension or device rule applies); the group is created when there is
  // none yet, even for an empty op list.
  void assign_ops_to_group(const OpList& ops) override;
};

class GroupManagerByDev : public GroupManager {
 public:
  void assign_ops_to_group(const OpList& ops) override;
  // Drops groups without a device and groups that start at the same NPU
  // offset as the last group kept before them.
  void simplify_groups() override;

  // The groups of `input_groups` (in order, repeats kept) that are
  // extendable and whose device is "ignore" or the op's device.
  GroupList need_merge(const GroupList& input_groups, const OpPtr& op) const;
  // A new group holding the ops of every given group in turn, with the first
  // group's device; every one of those ops gets the new group's index.
  GroupPtr merge(const GroupList& input_groups);
  // Places one op: continues, merges or starts a group.
  void _assign_op_to_group(const OpPtr& op);
};

class GroupManagerFactory {
 public:
  GroupManagerFactory() = delete;
  // "common": a new GroupManagerSimple; "dev": a new GroupManagerByDev; any
  // other kind: null.
  static std::unique_ptr<GroupManager> get_partitioner(std::string_view arith = "common");
};

}  // namespace quarlix
