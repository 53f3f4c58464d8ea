/*
 * Builds the "raw" container: the magic "NPUB", the JSON header's length as four big-endian bytes,
 * the JSON header and a NUL byte, then the npu, prepared CPU and ops contents, four 0xFF bytes
 * and, when debug_info_enable is truthy, the parcel's external info. write_to does every check
 * before handing any piece to its writer. build gathers those pieces into one string. package
 * streams them into the configured output file and then prints the memory report.
 */
#include "quarlix/pack/pack_json_binary.h"

#include <cstdint>

#include "quarlix/core/errors.h"
#include "quarlix/core/json_text.h"

namespace quarlix {

namespace {

// Fails when the declared length is negative or differs from the content's real size; the sign
// test comes first, so the unsigned cast never turns -1 into a huge length. For example, a length
// of 100 with 96 bytes held fails.
void check_content(const std::string& key, const ContentBytes& content, int64_t len) {
  if (len < 0 || static_cast<uint64_t>(len) != content.size())
    throw CompileError("[ERROR] parcel \"" + key + "\" holds " + std::to_string(content.size()) +
                       " bytes but its length says " + std::to_string(len));
}

// The shape becomes a list of integers. When it is missing, the op is called "input" for IO_IN and
// "output" for any other role.
Value shape_value(const OpPtr& op) {
  const auto& shape = op->shape();
  if (!shape)
    throw CompileError(std::string("[ERROR] ") +
                       (op->io_type() == opvocab::IO_IN ? "input" : "output") + " op " +
                       op->name() + " has no shape");
  Sequence dims;
  for (int64_t d : *shape) dims.emplace_back(static_cast<long long>(d));
  return Value(std::move(dims));
}

}  // namespace

// The ops list and input_num and output_num cover only ops whose role is IO_IN or IO_OUT; other
// roles, fake outputs among them, are skipped. group_num is copied from info rather than counted
// from groups.
void PackHeadJsonBinary::_pack_json(Value& root, const ParcelHead& info, const GroupList& groups,
                                    const OpList& ops) {
  Mapping& m = root.as_map();
  int64_t input_num = 0;
  int64_t output_num = 0;
  Sequence op_entries;
  Sequence group_entries;
  for (const auto& g : groups) {
    Mapping entry;
    entry.set("npu_addr", Value(static_cast<long long>(g->npu_offs())));
    group_entries.emplace_back(std::move(entry));
  }
  // (The roles are compared as op texts, by number: every op is asked.)
  static const OpText kIn{opvocab::IO_IN};
  static const OpText kOut{opvocab::IO_OUT};
  for (const auto& op : ops) {
    const OpText& role = op->_io_type;
    const bool in = role == kIn;
    if (in)
      ++input_num;
    else if (role == kOut)
      ++output_num;
    else
      continue;
    Mapping entry;
    entry.set("op_name", Value(op->name()));
    entry.set("op_id", Value(static_cast<long long>(op->op_id())));
    entry.set("cpu_addr", Value(static_cast<long long>(op->cpu_addr())));
    Value shape = shape_value(op);
    // The length is read before the shape is moved into the entry.
    const auto shape_len = static_cast<long long>(shape.as_seq().size());
    entry.set("shape", std::move(shape));
    entry.set("shape_len", Value(shape_len));
    // 0 marks an input and 1 an output.
    entry.set("io_type", Value(in ? 0 : 1));
    op_entries.emplace_back(std::move(entry));
  }
  m.set("ops", Value(std::move(op_entries)));
  m.set("groups", Value(std::move(group_entries)));
  m.set("input_num", Value(static_cast<long long>(input_num)));
  m.set("output_num", Value(static_cast<long long>(output_num)));
  m.set("group_num", Value(static_cast<long long>(info.group_num)));
  m.set("npu_content_len", Value(static_cast<long long>(info.npu_content_len)));
  m.set("cpu_content_len", Value(static_cast<long long>(info.cpu_content_len)));
  m.set("cpu_prepared_len", Value(static_cast<long long>(info.cpu_prepared_len)));
  m.set("ops_content_len", Value(static_cast<long long>(info.ops_content_len)));
  m.set("cpu_in_len", Value(static_cast<long long>(info.cpu_in_len)));
  m.set("cpu_out_len", Value(static_cast<long long>(info.cpu_out_len)));
  m.set("tmp_content_len", Value(static_cast<long long>(info.tmp_content_len)));
  m.set("secure", info.secure);
  m.set("compress", info.compress);
  m.set("compress_bits", info.compress_bits);
  m.set("version", Value(info.version));
  m.set("pb_md5", Value(info.pb_md5));
}

void PackHeadJsonBinary::write_to(const Parcel& parcel, const std::function<void(std::string_view)>& write) {
  const ParcelHead& head = parcel.head;
  Value root = Value::map();
  _pack_json(root, head, parcel.groups, parcel.ops);
  const std::string json = json::json_dumps(root);
  // The length field holds 32 bits, so a header over UINT32_MAX bytes cannot be announced.
  if (json.size() > UINT32_MAX)
    throw CompileError("[ERROR] the container header of " + std::to_string(json.size()) +
                       " bytes exceeds the 32-bit length field");
  // The header announces each content's length; a content of another size
  // would make the container unreadable.
  check_content("npu_content", head.npu_content, head.npu_content_len);
  check_content("cpu_prepared_content", head.cpu_prepared_content, head.cpu_prepared_len);
  check_content("ops_content", head.ops_content, head.ops_content_len);

  const auto len = static_cast<uint32_t>(json.size());
  // Written after the three contents.
  static const std::string kCheckField(4, '\xFF');  // a fixed value
  const std::string* const debug_info = head.debug_info_enable.truthy() ? &parcel.external_info() : nullptr;
  std::string prefix;
  // 8 bytes for the magic and the length field, plus the JSON, plus its trailing NUL.
  prefix.reserve(8 + json.size() + 1);
  prefix += "NPUB";
  // Most significant byte first: a 300-byte header (0x12C) gives the bytes 00 00 01 2C.
  prefix += static_cast<char>((len >> 24) & 0xFF);
  prefix += static_cast<char>((len >> 16) & 0xFF);
  prefix += static_cast<char>((len >> 8) & 0xFF);
  prefix += static_cast<char>(len & 0xFF);
  prefix += json;
  prefix += '\0';
  write(prefix);
  // The contents go in the order the header lists their lengths, each in pieces of kContentPiece,
  // with no copy into the prefix.
  for (const ContentBytes* content : {&head.npu_content, &head.cpu_prepared_content, &head.ops_content})
    content->in_pieces(pack::kContentPiece, write);
  write(kCheckField);
  // The debug text follows the check field, unframed, as the last bytes.
  if (debug_info) write(*debug_info);
}

std::string PackHeadJsonBinary::build(const Parcel& parcel) {
  std::string out;
  write_to(parcel, [&out](std::string_view piece) { out += piece; });
  return out;
}

void PackHeadJsonBinary::package(const Parcel& parcel) {
  // Written piece by piece: the contents are not copied into one more
  // buffer of the whole container. Every check is made before the first
  // byte, so nothing is written for a parcel that cannot make a container.
  pack::write_file_streamed(pack::output_path(), [&](const std::function<void(std::string_view)>& write) {
    write_to(parcel, write);
  });
  // Reached only after write_file_streamed returns without failing.
  print_parcel_len(parcel.head);
}

}  // namespace quarlix
