// Group: one command group, an ordered run of ops whose commands are written
// one after the other into the NPU command area from one start offset.
//
// Groups hold the op objects shared with the pipeline's op list; they never
// own them. The group counter (Group::INDEX) is process-wide and only grows,
// so the first group of a process has the index 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class Group;
using GroupPtr = std::shared_ptr<Group>;
using GroupList = std::vector<GroupPtr>;

class Group {
 public:
  // The process-wide group counter: every new group increments it and takes
  // the new value as its index. Never reset.
  static int64_t INDEX;

  Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Appends `op`. Fails with "[BUG] this group cannot be extended!" on a
  // closed group, and with "[BUG] group device is not equal to op device"
  // when the op's device differs from the group's settled device. An op with
  // more than one consumer edge closes the group (also when the device check
  // then fails).
  void add(const OpPtr& op);

  // "Group index: %d, extended: %d, device: %s\n", then every op's text
  // followed by a line break.
  std::string str() const;

  int64_t index() const { return _index; }
  bool extended() const { return _extended; }
  // The group's own list: appending to it adds to the group, bypassing add().
  OpList& ops() { return _ops; }
  const OpList& ops() const { return _ops; }
  void set_ops(OpList ops) { _ops = std::move(ops); }
  const std::string& device() const { return _device; }
  void set_device(std::string device) { _device = std::move(device); }
  int64_t npu_offs() const { return _npu_offs; }
  void set_npu_offs(int64_t offs) { _npu_offs = offs; }

 private:
  OpList _ops;
  bool _extended = true;
  std::string _device{opvocab::IGNORE};
  int64_t _npu_offs = 0;
  int64_t _index = 0;
};

// The group listing: every group's text followed by a line feed, then
// "total groups: %d\n". Printed with VERBOSE and carried compressed in the
// parcel as its debug information.
std::string groups_listing(const GroupList& groups);

}  // namespace quarlix
