// The decorations of a list of ops, and the table of their links: the
// ground the sequencer's passes work on (see ops_connect.h). A manager
// mirrors the links of every op of a list once, as list positions in one
// table, and keeps one decoration per entry; a decoration reads its op and
// its links through its manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quarlix/ops/core/address_index.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix {

class OpDecorationBase;
class OpsDecManagerBase;

// The mirrored links of one op, in order: a view into its manager's table,
// which holds the list position of every linked decoration. A link reads
// and is written as a decoration of that manager (null: the linked op has
// none).
class DecList {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  class Link {
   public:
    Link(const OpsDecManagerBase& list, uint32_t& pos) : _list(&list), _pos(&pos) {}
    inline operator OpDecorationBase*() const;
    // `dec`: a decoration of the same manager, or null.
    Link& operator=(OpDecorationBase* dec);
    Link& operator=(const Link& other) { return *this = static_cast<OpDecorationBase*>(other); }

   private:
    const OpsDecManagerBase* _list;
    uint32_t* _pos;
  };

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = OpDecorationBase*;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = OpDecorationBase*;
    iterator(const OpsDecManagerBase& list, uint32_t* at) : _list(&list), _at(at) {}
    OpDecorationBase* operator*() const { return Link(*_list, *_at); }
    iterator& operator++() {
      ++_at;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++_at;
      return before;
    }
    bool operator==(const iterator& other) const { return _at == other._at; }
    difference_type operator-(const iterator& other) const { return _at - other._at; }

   private:
    const OpsDecManagerBase* _list;
    uint32_t* _at;
  };

  DecList(const OpsDecManagerBase& list, uint32_t* first, uint32_t n) : _list(&list), _first(first), _n(n) {}
  std::size_t size() const { return _n; }
  bool empty() const { return _n == 0; }
  Link operator[](std::size_t k) const { return Link(*_list, _first[k]); }
  iterator begin() const { return iterator(*_list, _first); }
  iterator end() const { return iterator(*_list, _first + _n); }

 private:
  const OpsDecManagerBase* _list;
  uint32_t* _first;
  uint32_t _n;
};

// Wrapper of one op and its mirrored links (null where the linked op has no
// decoration). Its op is the entry of its manager's list at its position;
// the links are set by that manager. A decoration lives in its manager's
// storage and is destroyed as what it is made as.
class OpDecorationBase {
 public:
  // The decoration of the entry at `pos` of the list of `list`.
  OpDecorationBase(const OpsDecManagerBase& list, std::size_t pos);
  OpDecorationBase(const OpDecorationBase&) = delete;
  OpDecorationBase& operator=(const OpDecorationBase&) = delete;

  inline const OpPtr& raw_op() const;
  const std::string& name() const { return raw_op()->name(); }
  const std::string& type() const { return raw_op()->type(); }
  // The op's place in the program order, read on every access.
  int64_t index() const { return raw_op()->op_id(); }
  inline DecList input_ops() const;
  inline DecList output_ops() const;
  // The links: `inputs` entries of the manager's table from `at` on, then
  // `outputs` more.
  void set_links(uint32_t at, uint32_t inputs, uint32_t outputs) {
    _links = at;
    _inputs = inputs;
    _outputs = outputs;
  }
  // Where its links start in the manager's table, and how many there are.
  uint32_t links_at() const { return _links; }
  uint32_t input_count() const { return _inputs; }
  uint32_t output_count() const { return _outputs; }
  // The manager whose list the decoration stands in, and its position there.
  const OpsDecManagerBase& list() const { return *_list; }
  std::size_t pos() const { return _pos; }

 protected:
  ~OpDecorationBase() = default;

 private:
  // Positions and counts, not pointers: there is one decoration per op.
  const OpsDecManagerBase* _list;
  uint32_t _pos;
  uint32_t _links = 0;
  uint32_t _inputs = 0;
  uint32_t _outputs = 0;
};

class OpsDecManagerBase {
 public:
  // `raw_op_list` is the caller's, unchanged while the manager lives.
  explicit OpsDecManagerBase(const OpList& raw_op_list) : _raw_ops_list(raw_op_list) {}
  explicit OpsDecManagerBase(OpList&&) = delete;
  virtual ~OpsDecManagerBase() = default;
  OpsDecManagerBase(const OpsDecManagerBase&) = delete;
  OpsDecManagerBase& operator=(const OpsDecManagerBase&) = delete;

  // The first decoration of that very op, or null.
  OpDecorationBase* _get_dec_op(const OpsBase* raw_op) const;
  // The op's first position in the list, or DecList::kNone.
  uint32_t first_pos(const OpsBase* raw_op) const;
  // Whether the positions the ops note (OpsBase::_seq_pos) are this
  // manager's: no manager was made since.
  bool positions_noted() const;
  // The position `raw_op` notes when the entry there is that op, else
  // DecList::kNone (its first position while positions_noted()).
  uint32_t noted_pos(const OpsBase* raw_op) const {
    return noted_pos_in(_raw_ops_list.data(), _raw_ops_list.size(), raw_op);
  }
  // The same in the list of `n` entries from `entries` on.
  static uint32_t noted_pos_in(const OpPtr* entries, std::size_t n, const OpsBase* raw_op) {
    if (!raw_op) return DecList::kNone;
    const uint32_t at = raw_op->_seq_pos;
    return at < n && entries[at].get() == raw_op ? at : DecList::kNone;
  }
  // The first op of the list that is the decoration's op, or null.
  OpPtr _get_raw_op(const OpDecorationBase* dec_op) const;

  const OpList& raw_ops_list() const { return _raw_ops_list; }
  std::size_t size() const { return _made; }
  // `n` entries of the link table from `at` on.
  DecList links(uint32_t at, uint32_t n) const { return DecList(*this, _links.get() + at, n); }
  // The link table itself: the list position of every linked op (or
  // DecList::kNone), each decoration's from its links_at() on.
  const uint32_t* link_positions() const { return _links.get(); }
  // The decoration at position i.
  OpDecorationBase& dec_at(std::size_t i) const {
    return *reinterpret_cast<OpDecorationBase*>(reinterpret_cast<char*>(_dec_first) + i * _dec_stride);
  }

 protected:
  // Mirrors every op's links, making the decoration of every entry (in
  // storage the subclass keeps for as long as it lives) as the walk that
  // notes the positions reaches it: `make(i, op)` for the entry at i,
  // before anything else of it is read.
  template <class Make>
  void reconnect_making(Make&& make);
  // The same for a list that holds the ops of the list of `first` in
  // another order (`order`: the position there of the op now at each
  // position), their links as first mirrored them: from first's table,
  // without reading the ops' links, `make(i, was)` for the entry at i (at
  // `was` in first's list). False, with nothing made, when first's list
  // held an op twice or `order` is no reordering of it.
  template <class Make>
  bool reorder_making(const OpsDecManagerBase& first, const std::vector<uint32_t>& order, Make&& make);
  // Notes every op's first position again (after another manager noted
  // its own), as the making walks do.
  void note_positions_again();
  // Where the subclass made its decorations, one after the other in one
  // block: the first one's base, and the distance from one to the next.
  void set_decorations(OpDecorationBase* first, std::size_t stride) {
    _dec_first = first;
    _dec_stride = stride;
  }

  const OpList& _raw_ops_list;
  // Decorations made so far, for positions 0 to _made - 1.
  std::size_t _made = 0;
  // Every decoration's links, one after the other, and how many there are.
  std::unique_ptr<uint32_t[]> _links;
  std::size_t _link_count = 0;
  // Which manager made on this thread it is (see positions_noted).
  uint64_t _listing = 0;
  // First position of every op, made only when the ops' own notes are
  // another manager's.
  mutable AddressIndex _first_pos;
  // Whether some op is listed more than once.
  bool _repeats = false;

 private:
  OpDecorationBase* _dec_first = nullptr;
  std::size_t _dec_stride = 0;
};

inline DecList::Link::operator OpDecorationBase*() const {
  return *_pos == kNone ? nullptr : &_list->dec_at(*_pos);
}

inline const OpPtr& OpDecorationBase::raw_op() const { return _list->raw_ops_list()[_pos]; }
inline DecList OpDecorationBase::input_ops() const { return _list->links(_links, _inputs); }
inline DecList OpDecorationBase::output_ops() const { return _list->links(_links + _inputs, _outputs); }

}  // namespace quarlix
