// OpsBase: the op object, the unit of work of the compiler.
//
// One op object stands for every node of the imported model, every port
// companion of a multi-output node, every device-level step an expansion
// creates and every merged op. It holds the op's fields, keeps the
// process-wide program order, splices new ops into the graph and carries the
// hooks the pipeline calls in turn: shape inference, compile-time folding,
// the execution mark, expansion, merging, the choice of what to write, the
// writing itself (constant data, commands, op records), the link of its last
// command to the next executed op and the patching of its op record.
//
// Ops are shared objects: the program order, the graph links, the pipeline's
// op list, the groups and the parcel all hold handles (OpPtr, op_ref.h) to
// the same objects. Create ops with make_op<T>(...): the op store owns every
// op, never destroys one, and a handle stays valid until the process ends.
// Ops compare equal only to themselves; every search on an op list looks for
// the very object.
//
// Fields keep their leading underscore: they belong to the op model, whose
// classes read and write them directly (also on other ops); other subsystems
// go through the properties. Properties that hand out a list return the
// stored list itself, so changing it changes the op.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/core/value.h"
#include "quarlix/ops/core/lazy_fields.h"
#include "quarlix/ops/core/op_ref.h"
#include "quarlix/ops/core/op_text.h"
#include "quarlix/ops/core/op_value.h"
#include "quarlix/ops/core/program_order.h"
#include "quarlix/support/shape.h"
#include "tensorflow/core/framework/attr_value.pb.h"

namespace quarlix {

using OpList = std::vector<OpPtr>;
// A model node's attribute map. Ops keep a pointer to the map of the node
// they come from while the model lives (forget_attr_maps); null means none.
using AttrMap = google::protobuf::Map<std::string, tensorflow::AttrValue>;
// How an op class is held as a value (factory table, companion class): a
// function that constructs a new op of that class from a name and attributes.
using OpMaker = OpPtr (*)(const std::string& name, const AttrMap* attrs);
using ExtraFunc = std::function<Value(const Value& arg)>;

// Constructs an op of class T in the op store, which keeps it until the
// process ends.
template <class T, class... Args>
OpRef<T> make_op(Args&&... args);

// The op store: ops, and the blocks of fields an op makes later, are never
// freed, so they are carved one after the other out of large blocks that
// are never given back: a compile of many ops pays no allocator bookkeeping
// per op. Sanitizer builds allocate each op and each such field block on
// its own, so that overruns are still caught.
// Room for `bytes` in it.
void* op_storage(std::size_t bytes, std::size_t align);

// The OpMaker of class T.
template <class T>
OpPtr make_op_of(const std::string& name, const AttrMap* attrs) {
  return make_op<T>(name, attrs);
}

// The port a companion op's name ends in: 0 for "<op>", p for "<op>:<p>";
// nullopt when what follows the first ':' is not one to nine digits.
std::optional<int64_t> companion_port(std::string_view name);

// Texts shared by the op classes.
namespace opvocab {
// Device (kept_text<opvocab::kNpu>() is NPU as an op text).
inline constexpr TextLiteral kNpu{"npu"};
inline constexpr TextLiteral kCpu{"cpu"};
inline constexpr TextLiteral kCpuNpu{"cpu_npu"};
inline constexpr TextLiteral kIgnore{"ignore"};
inline constexpr TextLiteral kSkip{"skip"};
inline constexpr std::string_view NPU = kNpu.view();
inline constexpr std::string_view CPU = kCpu.view();
inline constexpr std::string_view CPU_NPU = kCpuNpu.view();
inline constexpr std::string_view IGNORE = kIgnore.view();
inline constexpr std::string_view SKIP = kSkip.view();
// I/O role.
inline constexpr std::string_view IO_IN = "in";
inline constexpr std::string_view IO_FAKE_IN = "fake_in";
inline constexpr std::string_view IO_OUT = "out";
inline constexpr std::string_view IO_FAKE_OUT = "fake_out";
// Execution mark.
inline constexpr std::string_view EXE_UNKNOWN = "unknown";
inline constexpr std::string_view EXE = "exe";
inline constexpr std::string_view NO_EXE = "no_exe";
// Command level.
inline constexpr std::string_view WRITE_OP_DATA_AND_CMD = "WRITE_OP_DATA_AND_CMD";
inline constexpr std::string_view WRITE_OP_DATA = "WRITE_OP_DATA";
inline constexpr std::string_view WRITE_OP_CMD = "WRITE_OP_CMD";
inline constexpr std::string_view WRITE_OP_INFO = "WRITE_OP_INFO";
// Program-order position.
inline constexpr std::string_view AFTER = "AFTER";
inline constexpr std::string_view BEFORE = "BEFORE";
}  // namespace opvocab

// What an op keeps of the library's vacancy record of its op record: the
// offsets, and which of the 32 input slots the library left open (flag 1).
struct OpVacancy {
  static constexpr int kSlots = 32;
  int32_t op_offset = 0;
  int32_t op_attr_offset = 0;
  int32_t op_input_ops_base_offset = 0;
  // Bit i: slot i is open.
  uint32_t open_slots = 0;

  bool slot_open(int i) const { return i >= 0 && i < kSlots && ((open_slots >> i) & 1u) != 0; }
  // Takes what it keeps from the library's record.
  void assign(const cmdlink::VacancyInfo& info);
};
static_assert(sizeof(cmdlink::VacancyInfo::op_input_ops_index) / sizeof(int32_t) == OpVacancy::kSlots);

// The TensorFlow type (DataType enumerator) of the op's result as its node
// declares it: the first type attribute of DstT, T, Tparams, dtype and Tidx;
// for Shape its out_type (int32 by default), for Rank int32. None for an op
// without a node or without such an attribute.
std::optional<int> declared_result_type(const OpsBase& op);

// `v` in the kind of number TensorFlow type `type` holds: integers for an
// integer type (floats and truth values converted as numpy's astype does,
// floats truncated toward zero, then wrapped to the type's width), floats
// for a floating-point type (converted as TensorFlow's Cast converts them),
// truth values for bool. Values already of that kind, and values of types
// of no number kind, come back as they are, except for half: its values
// are always rounded to half precision (through float32, as a half kernel
// rounds its float result; overflow gives infinity).
NdArray in_type_kind(NdArray v, int type);

class OpsBase {
 public:
  // ---- class-level state (process-wide, never reset) ----
  // The program order: every numbered op, in program order.
  static ProgramOrder& OPS_SEQUENCE;
  // While-loop frames: frame name -> the Enter op of that frame. (Hashed
  // and searched by a view of the op's name: every Enter and Exit of a model
  // looks its frame up once.)
  using FrameMap = std::unordered_map<std::string, OpPtr, NameHash, std::equal_to<>>;
  static FrameMap& FRAMES;
  // Types that always write data and commands, and types whose prepared
  // value is always written as data.
  static const std::vector<std::string_view> WRITE_DATA_AND_CMD_OPS_LIST;
  static const std::vector<std::string_view> WRITE_DATA_OPS_LIST;

  // Sets every field to its start value; checks nothing.
  OpsBase(std::string name, const AttrMap* attrs);
  virtual ~OpsBase();
  OpsBase(const OpsBase&) = delete;
  OpsBase& operator=(const OpsBase&) = delete;

  // The op's text (group listing); ends with a rule of 72 "=", no line break.
  std::string str() const;

  // ---- properties ----
  // The op this one aliases (null: none). Set by reference_register and the
  // takeovers below.
  const OpPtr& ref_op() const { return alias_fields()._ref_op; }
  // The ops that alias this one (an op that never had alias links hands
  // out one shared empty list).
  const OpList& ops_ref_self() const { return alias_fields()._ops_ref_self; }
  void set_ops_ref_self(OpList ops);
  // Whether this alias answers with its target's value, shape and device
  // value (else only its addresses are its target's).
  bool use_ref() const { return _use_ref; }
  void set_use_ref(bool use);
  OpMaker yk_expand_factory() const { return rare()._yk_expand_factory; }
  void set_yk_expand_factory(OpMaker maker) { rare_made()._yk_expand_factory = maker; }
  const std::string& name() const { return _name; }
  bool need_expand() const { return _need_expand; }
  // Position of the op's first entry in OPS_SEQUENCE; valid until the next
  // numbering. An op that was never numbered fails with "[BUG] ...".
  int64_t op_id() const;
  // Whether this op's id is above that of `other` (its first entry comes
  // later), without settling the order's waiting entries where it can: a
  // pass that splices ops in and compares ids in turn would otherwise settle
  // the order at every comparison. Fails as op_id() does.
  bool placed_after(const OpsBase& other) const;
  int64_t _index() const { return op_id(); }
  const std::string& device() const { return _device.str(); }
  int input_num() const { return _input_num; }
  virtual const OpValue& value() const { return _value; }
  // The value in the device number format, converted on first use.
  virtual const DeviceValue& hard_value();
  // The same without keeping what it makes: the device value kept, the
  // value's own data where that is the device value, or `scratch` made from
  // the value.
  virtual const DeviceValue& device_value(DeviceValue& scratch);
  virtual void set_hard_value(DeviceValue v);
  OpList& input_ops() { return _input_ops; }
  void set_input_ops(OpList ops) { _input_ops = std::move(ops); }
  OpList& output_ops() { return _output_ops; }
  void set_output_ops(OpList ops) { _output_ops = std::move(ops); }
  const std::string& io_type() const { return _io_type.str(); }
  void set_io_type(std::string_view t) { _io_type = t; }
  void set_io_type(const OpText& t) { _io_type = t; }
  int64_t group_id() const { return _group_id; }
  void set_group_id(int64_t id) { _group_id = id; }
  virtual const std::optional<Shape>& shape() const { return _shape; }
  int64_t size() const { return _size; }
  const std::string& type() const { return _type.str(); }
  int32_t type_id() const { return _type_id; }
  int64_t npu_addr() const { return _npu_addr; }
  virtual int64_t cpu_start_addr() const { return _cpu_start_addr; }
  virtual int64_t cpu_addr() const { return _cpu_addr; }
  // The region of the op's data: for an alias, its data owner's.
  int64_t cpu_addr_type() const;
  virtual bool content_prepared() const { return _content_prepared; }
  // The cell itself, which the command library writes through a pointer.
  int32_t& tail_cmd_offset() { return _tail_cmd_offset; }
  OpVacancy& vacancy_info() { return _vacancy_info; }
  const std::string& exe_info() const { return _exe_info.str(); }
  // The write accessor of exe_info (set_exe_info is the hook below).
  void assign_exe_info(std::string_view mark) { _exe_info = mark; }
  const std::string& cmd_level() const { return _cmd_level.str(); }
  // The graph output a fake output op carries (null when none).
  const OpPtr& real_output_op() const;
  void set_real_output_op(OpPtr op) { rare_made()._real_output_op = std::move(op); }

  // ---- aliases ----
  // This op takes over the ops that alias `old_target_op`, in place of its
  // own.
  void replace_ref_target_op(const OpPtr& old_target_op);
  // This op takes over the ops that alias `old_target_op`, after its own.
  void adopt_aliases_of(const OpPtr& old_target_op);
  // This op becomes an alias of `target_op`.
  void reference_register(const OpPtr& target_op);
  // Undoes reference_register.
  void reference_deregister(const OpPtr& target_op);

  // The chains along which an alias answers with another op's answer: the
  // CPU addresses and the region of its data (Data); its shape, value and
  // device value (Value); the prepared state of a pass-through (Prepared).
  enum class AliasChain { Data = 0, Value = 1, Prepared = 2 };
  // The op at the end of `chain` below this one (this op when it answers for
  // itself). Resolved once and remembered until a link changes, so a query
  // costs the same at any depth of aliasing. What it depends on (ref_op,
  // use_ref, ops_ref_self) is written only through the methods above, which
  // drop what is remembered; sanitizer builds check every remembered answer
  // against a fresh walk.
  const OpsBase& alias_owner(AliasChain chain) const;
  // One step down `chain`: the op that answers for this one, or null when
  // this op answers for itself. A class that overrides it sets
  // _steps_to_target (OpsRefBase does).
  virtual const OpsBase* alias_step(AliasChain chain) const;

  // ---- merging ----
  virtual bool can_be_merged();
  // (merged op, material ops); only classes whose can_be_merged can answer
  // true provide it.
  virtual std::pair<OpPtr, OpList> merge();

  // ---- graph surgery ----
  // Links this op between `input_ops` and `output_ops` and re-points them.
  virtual void insert(const OpList& input_ops, const OpList& output_ops);

  // ---- extra attributes and functions ----
  // The value stored under `name`, or a null Value when there is none.
  virtual Value extra_attr(const std::string& name) const;
  // Calls the extra function `func_name` with `arg`, which must be a list.
  virtual Value do_extra_func(const std::string& func_name, const Value& arg = Value(Sequence{}));

  // ---- program order ----
  // Places a newly created op: alias takeover, numbering, splicing, shape and
  // value.
  virtual void init(const OpList& input_ops, const OpList& output_ops, const OpPtr& relative_op,
                    std::string_view position);
  // Enters this op into OPS_SEQUENCE: appended without a relative op, else
  // right "AFTER" or "BEFORE" it.
  void gen_op_id(const OpPtr& relative_op = nullptr, std::string_view position = opvocab::AFTER);

  // ---- compile hooks ----
  virtual bool gen_shape();
  bool _input_op_shape_prepared() const;
  virtual void prepare_content();
  void _update_prepared_info();
  // The new ops, or no value when the class does not expand.
  virtual std::optional<OpList> zv_expand_ops();
  // The expansion into one step right after this op: `step` reads this op
  // and takes over its consumers; this op expands no further. Returns
  // [step].
  OpList _expand_after(const OpPtr& step);
  void confirm_cpu_addr_type();
  void analyze_cmd_level();
  // While one lives, analyze_cmd_level works out once per alias tree whether
  // every reader is prepared, instead of once per op of the tree. Open it
  // only where nothing those answers depend on (links, roles, prepared
  // states) changes.
  class CmdLevelScope {
   public:
    CmdLevelScope();
    ~CmdLevelScope();
    CmdLevelScope(const CmdLevelScope&) = delete;
    CmdLevelScope& operator=(const CmdLevelScope&) = delete;
  };

  // ---- emission ----
  void write_op_data();
  void write_op_cmd(int need_append);
  void write_op_info();
  // Books the sizes in the address map by the op's I/O role.
  void _set_addr(int64_t cpu_size, int64_t cpu_common_size, int64_t npu_size);
  struct Addr {
    int64_t data;    // cursor of the region of the op's data
    int64_t common;  // cursor of the common CPU region
    int64_t npu;     // cursor of the NPU command area
  };
  Addr _get_addr() const;
  // Starts the op's placement at the cursors: its CPU start at the common
  // region's, its NPU start at the command area's. Returns the cursors.
  Addr _start_addr();
  // Ends it: the op's data at `cpu_addr`, its commands from its NPU start;
  // the sizes booked as _set_addr books them.
  void _end_addr(int64_t cpu_addr, int64_t cpu_size, int64_t cpu_common_size, int64_t npu_size);
  // Where `data_bytes` of the op's data go when the op keeps `scratch` bytes
  // of its own at the start of the common region (`addr` from _start_addr):
  // model output data in the output region, the scratch alone booked in the
  // common one; any other data in the common region after the scratch.
  struct DataPlace {
    int64_t addr;
    int64_t cpu_size;
    int64_t cpu_common_size;
  };
  DataPlace _data_place(const Addr& addr, int64_t scratch, int64_t data_bytes) const;

  // ---- command links and record patching ----
  virtual void set_next_exec_op(const OpPtr& op);
  virtual void fill_vacancy_data(bool need_fill = false);

  virtual void _calc_common_addr(int need_append);
  virtual void _calc_mcu_addr(int need_append);
  virtual void _calc_prepared_addr();
  void _write_op_info();

  // ---- execution marks ----
  static bool input_content_prepared(const OpList& input_ops);
  virtual bool set_exe_info();

  // Sets _type and _type_id (from the op type table) together; the op
  // classes call it in their constructors.
  void set_type(std::string_view type);
  // The same for a kept text (set_type(kept_text<"Conv2D">()) looks up
  // no text).
  void set_type(const OpText& type);
  // A handle of this op.
  OpPtr self() { return OpPtr(this); }

  // ---- fields (start values as the op model defines them) ----
  // (Ordered to leave no gaps between them: the compiler holds one op object
  // per node. The passes that walk every op read few fields each: those
  // fields come first, so that a pass touches one or two lines of an op
  // rather than four; with the vtable pointer, the links, the type and the
  // sequencer's position fill the first 64 bytes.)
  OpList _input_ops;
  OpList _output_ops;
  OpText _type;
  // The op's position in the list of the sequencer that listed it last
  // (the sequencer's own note, checked against its list before use).
  uint32_t _seq_pos = UINT32_MAX;
  OpText _io_type;
  OpText _cmd_level;
  // The first entry of this op in OPS_SEQUENCE (ProgramOrder's own note).
  uint32_t _order_node = UINT32_MAX;
  int32_t _type_id = -1;
  std::string _name;
  // The CmdLevelScope that worked out `_readers_prepared` (0: none; the
  // scopes are numbered round in 16 bits).
  uint16_t _readers_scope = 0;
  // One of the CPU regions (cmdlink's *_ADDR numbers, all small).
  int8_t _cpu_addr_type = cmdlink::CPU_COMMON_ADDR;
  // (Flags of one bit each, in one byte.)

 private:
  bool _use_ref : 1 = false;

 public:
  // The value is held as a fixed tuple (printed "(0.5,)" rather than "[0.5]").
  bool _value_is_tuple : 1 = false;
  bool _need_expand : 1 = false;
  bool _content_prepared : 1 = false;
  // Whether every reader of this op and of its aliases is prepared, as
  // worked out in the CmdLevelScope numbered `_readers_scope` (above).
  bool _readers_prepared : 1 = false;

 protected:
  // Set by the classes whose alias_step can lead on to another op: an op
  // of any other class that has no alias links answers for itself, with
  // nothing to look up.
  bool _steps_to_target : 1 = false;

 public:
  OpText _device;
  OpText _exe_info;  // opvocab::EXE_UNKNOWN (set by the constructor)
  OpText _extra_info;
  const AttrMap* _attrs;
  OpWords _priv_attr;
  OpValue _value;
  std::optional<Shape> _shape;
  int64_t _npu_start_addr = -1;
  int64_t _cpu_start_addr = -1;
  int64_t _npu_addr = -1;
  int64_t _cpu_addr = -1;
  int64_t _next_cmd_offset = -1;
  int64_t _size = 0;
  int _input_num = 0;
  int32_t _tail_cmd_offset = -1;
  // The id of the op's group (a count of groups, so it fits).
  int32_t _group_id = -1;
  // The place of this op's record among the records written in this
  // process (-1 until written); tells forward references apart.
  int32_t _op_info_seq = -1;
  OpVacancy _vacancy_info{};


  // The fields that few ops ever set, held together in one block made on
  // the first write; an op without one reads them as unset.
  struct RareFields {
    // The graph output a fake output op carries.
    OpPtr _real_output_op;
    OpMaker _yk_expand_factory = nullptr;
    // The patch request of this op's record, made on first use and let go
    // once fill_vacancy_data has sent it.
    std::unique_ptr<cmdlink::VacancyData> _vacancy_data;
    LazyMap<std::string, Value> _extra_attr;
    LazyMap<std::string, ExtraFunc> _extra_func;
    LazyValue<DeviceValue> _hard_value;
    // The moments fusion's mark (the pipeline's own; empty when unset).
    OpText _merge_name;
  };
  const RareFields& rare() const { return _rare ? *_rare : no_rare_fields(); }
  RareFields& rare_made() {
    if (!_rare) _rare = new (op_storage(sizeof(RareFields), alignof(RareFields))) RareFields();
    return *_rare;
  }
  cmdlink::VacancyData& vacancy_data();
  // Sets the device value; an empty one makes no block.
  void store_hard_value(DeviceValue v);

  // Enters `op` in the list of every op made (make_op does this).
  static void keep_alive(OpsBase* op);
  // The model the ops were made from is about to go: every op made so far
  // lets go of its node's attribute map and reads it as none from now on
  // (so is an op made later from one of them).
  static void forget_attr_maps();

 private:
  // The alias links and what alias_owner remembers, which only the ops of
  // an alias tree need: held in one block made when the op first links to
  // a target or gains an alias; an op without one reads as neither.
  struct AliasFields {
    // (Written only through the methods that keep alias_owner's remembered
    // answers right.)
    OpList _ops_ref_self;
    OpPtr _ref_op;
    // What alias_owner found for each chain (null: not known), valid while
    // `_owner_epoch` is the current link epoch.
    mutable uint32_t _owner_epoch = 0;
    mutable const OpsBase* _owner[3] = {};
  };
  // (Both blocks are carved from the op store, like the op itself, and go
  // with it.)
  AliasFields* _alias = nullptr;
  RareFields* _rare = nullptr;
  static const RareFields& no_rare_fields();
  const AliasFields& alias_fields() const { return _alias ? *_alias : no_alias_fields(); }
  AliasFields& alias_made();
  static const AliasFields& no_alias_fields();
  // The place of the next op record written.
  static int32_t next_op_info_seq();
  // Called after this op's own link or use of its target changed: only this
  // op's answers move when no alias hangs below it, else every remembered
  // answer is dropped.
  void alias_links_changed();

 public:
  // Drops every remembered owner; graph surgery that moves links calls it.
  static void forget_alias_owners();

 private:
  // The end of `chain` below this op, walked without what is remembered.
  const OpsBase& walk_alias_chain(AliasChain chain) const;
  const OpsBase& remembered_alias_owner(AliasChain chain) const;
};

// The compiler holds one op object per node: keep it from growing back.
static_assert(sizeof(void*) != 8 || sizeof(OpsBase) <= 280, "the op object grew");

template <class T, class... Args>
OpRef<T> make_op(Args&&... args) {
  // The room is not given back when the constructor fails either.
  T* op = new (op_storage(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  OpsBase::keep_alive(op);
  return OpRef<T>(op);
}

}  // namespace quarlix
