#include "quarlix/pack/pack_ccode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/core/utf8.h"

namespace quarlix {

namespace {

bool ident_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_c_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return ident_char(static_cast<unsigned char>(c)); });
}

// Names C keeps for itself: its keywords (C99 and C11), the object-like
// macros of the standard headers (a member of that name would be rewritten as
// soon as the header is included), and in every scope the names that start
// with "__" or with "_" and a capital letter.
bool is_reserved(std::string_view s) {
  if (s.size() >= 2 && s[0] == '_' && (s[1] == '_' || (s[1] >= 'A' && s[1] <= 'Z'))) return true;
  static constexpr std::array<std::string_view, 108> kReserved = {
      "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else",
      "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long", "register",
      "restrict", "return", "short", "signed", "sizeof", "static", "struct", "switch", "typedef",
      "union", "unsigned", "void", "volatile", "while", "_Alignas", "_Alignof", "_Atomic", "_Bool",
      "_Complex", "_Generic", "_Imaginary", "_Noreturn", "_Static_assert", "_Thread_local", "NULL",
      "EOF", "BUFSIZ", "FILENAME_MAX", "FOPEN_MAX", "L_tmpnam", "TMP_MAX", "SEEK_CUR", "SEEK_END",
      "SEEK_SET", "stdin", "stdout", "stderr", "errno", "EDOM", "EILSEQ", "ERANGE", "EXIT_FAILURE",
      "EXIT_SUCCESS", "RAND_MAX", "MB_CUR_MAX", "MB_LEN_MAX", "CHAR_BIT", "CHAR_MAX", "CHAR_MIN",
      "SCHAR_MAX", "SCHAR_MIN", "UCHAR_MAX", "SHRT_MAX", "SHRT_MIN", "USHRT_MAX", "INT_MAX",
      "INT_MIN", "UINT_MAX", "LONG_MAX", "LONG_MIN", "ULONG_MAX", "LLONG_MAX", "LLONG_MIN",
      "ULLONG_MAX", "SIZE_MAX", "HUGE_VAL", "INFINITY", "NAN", "CLOCKS_PER_SEC", "TIME_UTC", "WEOF",
      "WCHAR_MAX", "WCHAR_MIN", "bool", "true", "false", "complex", "imaginary", "I", "alignas",
      "alignof", "noreturn", "static_assert", "thread_local", "math_errhandling", "SIG_DFL",
      "SIG_ERR", "SIG_IGN"};
  return std::find(kReserved.begin(), kReserved.end(), s) != kReserved.end();
}

// A text written between double quotes without escaping must not end the
// literal or the line.
void check_literal(const char* what, const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
      throw CompileError(std::string("[ERROR] ") + what + " " + py::str_repr(text) +
                         " cannot be written into a C string");
  }
}

void check_length(const char* what, int64_t declared, std::size_t bytes) {
  if (declared < 0 || static_cast<uint64_t>(declared) < bytes)
    throw CompileError(std::string("[ERROR] ") + what + " holds " + std::to_string(bytes) +
                       " bytes but is declared with " + std::to_string(declared));
}

struct Member {
  std::string name;
  Shape shape;
  int64_t offset = 0;  // where the device keeps the data in its region
};

// The member names of one structure: valid, distinct C identifiers that no
// header can take.
std::vector<std::string> member_ids(const char* which, const std::vector<Member>& members) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const std::string id = pack::c_identifier(m.name);
    if (!is_c_identifier(id))
      throw CompileError(std::string("[ERROR] ") + which + " op " + py::str_repr(m.name) +
                         " gives the member name " + id + ", which is not a C identifier");
    if (is_reserved(id))
      throw CompileError(std::string("[ERROR] ") + which + " op " + py::str_repr(m.name) +
                         " gives the member name " + id + ", which C reserves");
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == id)
        throw CompileError(std::string("[ERROR] ") + which + " ops " + py::str_repr(members[j].name) +
                           " and " + py::str_repr(m.name) + " both give the member name " + id);
    }
    for (int64_t d : m.shape) {
      if (d < 0)
        throw CompileError(std::string("[ERROR] ") + which + " op " + m.name +
                           " has a negative dimension " + std::to_string(d));
    }
    ids.push_back(id);
  }
  return ids;
}

// "npu_data_t <id>[d0][d1]...;"
std::string member_decl(const std::string& id, const Member& m) {
  std::string out = "npu_data_t " + id;
  for (int64_t d : m.shape) out += "[" + std::to_string(d) + "]";
  return out + ";\n";
}

// One structure's members as C declarations, one after another.
std::string member_lines(const char* which, const std::vector<Member>& members) {
  const std::vector<std::string> ids = member_ids(which, members);
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) out += "\t" + member_decl(ids[i], members[i]);
  return out;
}

// Bytes of a member's data on the device.
int64_t member_bytes(const Member& m, int64_t element) {
  int64_t n = element;
  for (int64_t d : m.shape)
    if (__builtin_mul_overflow(n, d, &n))
      throw CompileError("[ERROR] output op " + m.name + " is too large for a C structure");
  return n;
}

// The output structure's members. Outputs the device keeps one after
// another, in list order, are declared so; where outputs share data (an
// output that is a reshaped view of another) or lie apart, every output is
// placed at the offset where the device writes it: overlapping outputs become
// the members of an anonymous union, an output inside such a union that
// starts later gets leading filler bytes, and gaps between them are filled.
std::string output_lines(const std::vector<Member>& members, int64_t element) {
  const std::vector<std::string> ids = member_ids("output", members);
  std::vector<int64_t> sizes;
  bool in_sequence = true;
  int64_t next = 0;
  for (const Member& m : members) {
    sizes.push_back(member_bytes(m, element));
    if (m.offset < 0)
      throw CompileError("[BUG] output op " + m.name + " has the negative address " + std::to_string(m.offset));
    in_sequence = in_sequence && m.offset == next;
    next = m.offset + sizes.back();
  }
  if (in_sequence) return member_lines("output", members);

  // Filler names: "_pad<n>", skipping any that an output already uses.
  int pads = 0;
  auto filler = [&](int64_t bytes, const char* indent) {
    std::string name;
    do name = "_pad" + std::to_string(pads++);
    while (std::find(ids.begin(), ids.end(), name) != ids.end());
    return std::string(indent) + "unsigned char " + name + "[" + std::to_string(bytes) + "];\n";
  };
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].offset < members[b].offset; });
  std::string out;
  int64_t at = 0;
  for (std::size_t i = 0; i < order.size();) {
    // The run of outputs that overlap the first one, directly or in a chain.
    const int64_t start = members[order[i]].offset;
    int64_t end = start + sizes[order[i]];
    std::size_t j = i + 1;
    while (j < order.size() && members[order[j]].offset < end) {
      end = std::max(end, members[order[j]].offset + sizes[order[j]]);
      ++j;
    }
    if (start > at) out += filler(start - at, "\t");
    if (j == i + 1) {
      out += "\t" + member_decl(ids[order[i]], members[order[i]]);
    } else {
      out += "\tunion {\n";
      for (std::size_t k = i; k < j; ++k) {
        const Member& m = members[order[k]];
        if (m.offset == start) {
          out += "\t\t" + member_decl(ids[order[k]], m);
        } else {
          out += "\t\tstruct {\n" + filler(m.offset - start, "\t\t\t") + "\t\t\t" +
                 member_decl(ids[order[k]], m) + "\t\t} __attribute__ ((packed));\n";
        }
      }
      out += "\t} __attribute__ ((packed));\n";
    }
    at = end;
    i = j;
  }
  return out;
}

const Shape& shape_of(const OpPtr& op, const char* which) {
  const auto& shape = op->shape();
  if (!shape)
    throw CompileError(std::string("[ERROR] ") + which + " op " + op->name() + " has no shape");
  return *shape;
}

// The %d of a truth value: 1 or 0, a number as its integer.
std::string int_text(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "1" : "0";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return std::to_string(static_cast<int64_t>(v.as_float()));
  throw CompileError("[ERROR] the secure setting " + py::repr(v) + " is not a number");
}

}  // namespace

namespace pack {

std::string c_identifier(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    auto cp = utf8::next_code_point(name, i);
    if (cp && *cp < 0x80 && ident_char(static_cast<unsigned char>(*cp)))
      out += name[start];
    else
      out += '_';
  }
  return out;
}

}  // namespace pack

namespace pack {

TextOut::TextOut(Sink sink, std::size_t capacity) : sink_(std::move(sink)), buf_(capacity), capacity_(capacity) {}

void TextOut::add(std::string_view text) {
  if (text.size() > capacity_ - used_) {
    flush();
    if (text.size() > capacity_) {
      sink_(text);
      return;
    }
  }
  std::memcpy(buf_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

char* TextOut::room(std::size_t n) {
  if (n > capacity_ - used_) flush();
  if (n > capacity_) throw CompileError("[BUG] text piece larger than the writer's buffer");
  return buf_.data() + used_;
}

void TextOut::flush() {
  if (used_ == 0) return;
  sink_(std::string_view(buf_.data(), used_));
  used_ = 0;
}

}  // namespace pack

namespace {

constexpr std::size_t kBytesPerLine = 10;
// A content passed on in pieces keeps its lines as they would be whole.
static_assert(pack::kContentPiece % kBytesPerLine == 0);

void open_array(pack::TextOut& out, std::string_view array_name, int64_t binary_data_len) {
  out.add("const unsigned char " + pack::c_identifier(array_name) + "[" + std::to_string(binary_data_len) +
          "] __attribute__ ((aligned(4))) = {");
}

// The lines of `binary_data`, ten bytes each, the last one possibly shorter.
void hex_lines(pack::TextOut& out, std::string_view binary_data) {
  // Each line is "\n\t" and "0xNN, " for each byte. Each byte's six
  // characters come from a table of eight-character cells, copied whole (the
  // two beyond are written over by what follows, or left unused), and the
  // room is taken for many lines at once.
  struct Cells {
    char cell[256][8];
    constexpr Cells() : cell() {
      constexpr char hex[] = "0123456789abcdef";
      for (int b = 0; b < 256; ++b) {
        const char text[8] = {'0', 'x', hex[b >> 4], hex[b & 0xF], ',', ' ', ' ', ' '};
        for (int k = 0; k < 8; ++k) cell[b][k] = text[k];
      }
    }
  };
  static constexpr Cells kCells;
  constexpr std::size_t kPerLine = kBytesPerLine, kLineChars = 2 + kPerLine * 6, kLinesAtOnce = 1024;
  const auto* bytes = reinterpret_cast<const unsigned char*>(binary_data.data());
  const std::size_t size = binary_data.size();
  for (std::size_t i = 0; i < size;) {
    const std::size_t lines = std::min(kLinesAtOnce, (size - i + kPerLine - 1) / kPerLine);
    char* p = out.room(lines * kLineChars + 2);
    char* const start = p;
    for (std::size_t line = 0; line < lines; ++line, i += kPerLine) {
      const std::size_t n = std::min(kPerLine, size - i);
      *p++ = '\n';
      *p++ = '\t';
      for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(p, kCells.cell[bytes[i + k]], 8);
        p += 6;
      }
    }
    out.commit(static_cast<std::size_t>(p - start));
  }
}

}  // namespace

void PackCCode::_xxd_i(pack::TextOut& out, std::string_view array_name, std::string_view binary_data,
                       int64_t binary_data_len) {
  open_array(out, array_name, binary_data_len);
  hex_lines(out, binary_data);
  out.add("\n};\n");
}

void PackCCode::_xxd_i(pack::TextOut& out, std::string_view array_name, const ContentBytes& binary_data,
                       int64_t binary_data_len) {
  open_array(out, array_name, binary_data_len);
  binary_data.in_pieces(pack::kContentPiece, [&out](std::string_view piece) { hex_lines(out, piece); });
  out.add("\n};\n");
}

std::string PackCCode::_xxd_i(std::string_view array_name, std::string_view binary_data,
                              int64_t binary_data_len) {
  std::string text;
  {
    pack::TextOut out([&](std::string_view piece) { text += piece; });
    _xxd_i(out, array_name, binary_data, binary_data_len);
    out.flush();
  }
  return text;
}

std::string PackCCode::_pack_c(std::string content, const ParcelHead& info,
                               const GroupList& groups, const OpList& ops,
                               const std::string& prefix) {
  std::vector<Member> inputs;
  std::vector<Member> outputs;
  for (const auto& op : ops) {
    const std::string& role = op->io_type();
    if (role == opvocab::IO_IN) {
      inputs.push_back({op->name(), shape_of(op, "input")});
    } else if (role == opvocab::IO_OUT || role == opvocab::IO_FAKE_OUT) {
      const OpPtr& carried = role == opvocab::IO_OUT ? op : op->real_output_op();
      if (!carried)
        throw CompileError("[BUG] op " + op->name() + " carries an output but names none");
      const bool known = std::any_of(outputs.begin(), outputs.end(),
                                     [&](const Member& m) { return m.name == carried->name(); });
      if (!known) outputs.push_back({carried->name(), shape_of(carried, "output"), carried->cpu_addr()});
    }
  }
  if (groups.empty()) throw CompileError("[ERROR] the C output needs at least one group");
  check_literal("version", info.version);
  check_literal("model MD5", info.pb_md5);

  content += "// This file is automatically generated by quarlix.\n";
  content += "const unsigned int " + prefix + "secure = " + int_text(info.secure) + ";\n";
  content += "const char *" + prefix + "version = \"" + info.version + "\";\n";
  content += "const char *" + prefix + "pb_md5 = \"" + info.pb_md5 + "\";\n";
  content += "const unsigned int " + prefix + "cmd_group_offs[] = {";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const int64_t offs = groups[i]->npu_offs();
    if (offs < 0 || offs > UINT32_MAX)
      throw CompileError("[ERROR] group offset " + std::to_string(offs) +
                         " exceeds the 32-bit address range");
    content += (i ? ", 0x" : "0x") + py::hex(offs);
  }
  content += "};\n\n";
  content += Config::ZRK.truthy() ? "typedef unsigned short npu_data_t;\n\n"
                                  : "typedef float npu_data_t;\n\n";
  content += "struct " + prefix + "input {\n";
  content += member_lines("input", inputs);
  content += "} __attribute__ ((packed));\n\n";
  content += "struct " + prefix + "output {\n";
  content += output_lines(outputs, Config::ZRK.truthy() ? 2 : 4);
  content += "} __attribute__ ((packed));\n";
  content += "\n\n";
  return content;
}

std::string PackCCode::_head(const Parcel& parcel, const std::string& prefix) {
  if (!prefix.empty() && !is_c_identifier(prefix))
    throw CompileError("[ERROR] config C_CODE_PREFIX error, must be a C identifier");
  // The prefixed names are declared at file scope, where C reserves every
  // name that starts with "_".
  if (!prefix.empty() && prefix[0] == '_')
    throw CompileError("[ERROR] config C_CODE_PREFIX error, must not start with \"_\": C reserves such names");
  const ParcelHead& head = parcel.head;
  check_length("npu_content", head.npu_content_len, head.npu_content.size());
  check_length("cpu_content", head.cpu_content_len, head.cpu_prepared_content.size());
  check_length("ops_content", head.ops_content_len, head.ops_content.size());
  if (head.tmp_content_len < 0)
    throw CompileError("[ERROR] tmp_content is declared with " +
                       std::to_string(head.tmp_content_len) + " bytes");
  return _pack_c("", head, parcel.groups, parcel.ops, prefix);
}

void PackCCode::_write_body(pack::TextOut& out, const ParcelHead& head, const std::string& prefix) {
  _xxd_i(out, prefix + "npu_content", head.npu_content, head.npu_content_len);
  _xxd_i(out, prefix + "cpu_content", head.cpu_prepared_content, head.cpu_content_len);
  _xxd_i(out, prefix + "ops_content", head.ops_content, head.ops_content_len);
  if (head.tmp_content_len == 0)
    out.add("const unsigned char *" + prefix + "tmp_content = NULL;\n");
  else
    out.add("const unsigned char " + prefix + "tmp_content[" + std::to_string(head.tmp_content_len) +
            "] __attribute__ ((aligned(4)));\n");
  out.flush();
}

std::string PackCCode::build(const Parcel& parcel, const std::string& prefix) {
  std::string text = _head(parcel, prefix);
  pack::TextOut out([&](std::string_view piece) { text += piece; });
  _write_body(out, parcel.head, prefix);
  return text;
}

void PackCCode::package(const Parcel& parcel) {
  const std::string prefix = Config::C_CODE_PREFIX.is_str() ? Config::C_CODE_PREFIX.as_str()
                                                            : py::str(Config::C_CODE_PREFIX);
  // Everything that can refuse the parcel is checked before the file is
  // opened; the byte arrays, most of the text, are then formatted straight
  // into the file's buffer.
  const std::string head = _head(parcel, prefix);
  pack::write_file_streamed(pack::output_path(), [&](const pack::TextOut::Sink& sink) {
    pack::TextOut out(sink);
    out.add(head);
    _write_body(out, parcel.head, prefix);
  });
  print_parcel_len(parcel.head);
}

}  // namespace quarlix
