/*
 * Writes the compiled content out and reports its memory layout. Content read from files is held
 * as ContentBytes, mapped when large and read onto the heap otherwise, and handed out in pieces by
 * in_pieces. Pack::dump_content passes those pieces through write_file_streamed, which writes them
 * to a temporary file and then puts it in place with files::replace_together. The file also
 * compresses the group listing with zlib, caches it per Parcel, and picks a packager by type name.
 */
#include "quarlix/pack/pack.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/file_replace.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/pack/pack_ccode.h"
#include "quarlix/pack/pack_json_binary.h"

namespace quarlix {

namespace pack {

namespace {

[[noreturn]] void os_error(int err, const std::string& path) {
  // The message reads "[Errno N] <strerror text>: " followed by the path's repr.
  throw CompileError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                     py::str_repr(path));
}

}  // namespace

std::string output_path() {
  const Value& v = Config::OUTPUT_FILE;
  // Any value that is not a string, including a missing one, is refused with its repr in the
  // message.
  if (!v.is_str())
    throw CompileError("[ERROR] config OUTPUT_FILE error, the output file must be a path, not " +
                       py::repr(v));
  return v.as_str();
}

void write_file_streamed(const std::string& path,
                         const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  try {
    // As files::replace_whole, without first joining the pieces.
    struct stat st {};
    // An existing directory at the path is refused with EISDIR before any temporary file is made;
    // a stat failure, such as a path that does not exist yet, lets the write go on.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) os_error(EISDIR, path);
    files::TempFile file(path);
    produce([&file](std::string_view piece) { file.write(piece); });
    file.finish();
    files::replace_together({&file});
  } catch (const files::FileError& e) {
    // File errors reach the caller as a CompileError carrying the same errno.
    os_error(e.err(), path);
  }
}

}  // namespace pack

void ContentBytes::in_pieces(std::size_t piece, const std::function<void(std::string_view)>& take) const {
  // A piece of 0 bytes would never advance `at`, so the loop below would not end.
  if (piece == 0) throw Error("[BUG] ContentBytes::in_pieces with pieces of 0 bytes");
  const char* const base = data();
  const std::size_t n = size();
  // Only a mapping of the file may be given back: its pages are read again
  // from the file, where the same on heap memory would lose the bytes.
  const bool mapped = _map && !_map->read;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t given_back = 0;
  for (std::size_t at = 0; at < n;) {
    const std::size_t len = std::min(piece, n - at);
    take(std::string_view(base + at, len));
    at += len;
    if (!mapped) continue;
    // Only whole pages already passed are given back. With 4096-byte pages and 10000-byte pieces,
    // the first piece releases [0, 8192), the second [8192, 16384); the last piece releases
    // everything up to n.
    const std::size_t upto = at == n ? n : at / page * page;
    if (upto > given_back) {
      ::madvise(const_cast<char*>(base) + given_back, upto - given_back, MADV_DONTNEED);
      given_back = upto;
    }
  }
}

ContentBytes::Map::~Map() {
  // Heap-read content owns its block and frees it by itself; only a mapping needs munmap.
  if (!read && size > 0) ::munmap(const_cast<char*>(data), size);
}

ContentBytes ContentBytes::of_file(const std::string& path) {
  // From this size on, malloc maps fresh memory for a block of its own.
  constexpr off_t kMapFrom = off_t{32} << 20;
  auto fail = [&path](int err) {
    return Error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py::str_repr(path));
  };
  // With O_NOFOLLOW a symbolic link at the path fails to open instead of being followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail(errno);
  ContentBytes out;
  if (st.st_size >= kMapFrom) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) throw fail(errno);
    // Read once from start to end, by the writer of the output.
    ::madvise(p, size, MADV_SEQUENTIAL);
    out._map = std::make_shared<const Map>(static_cast<const char*>(p), size);
    return out;
  }
  auto read_some = [&fd, &fail](char* to, std::size_t room) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd, to, room);
      // A read interrupted by a signal is retried; any other failure throws with the path.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fail(errno);
      return static_cast<std::size_t>(n);
    }
  };
  // Read straight into a block of the size the file has; more bytes than
  // that (a file that grew meanwhile) go on in _own.
  const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  // The block is left uninitialised; only its first `got` bytes are ever used.
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(expected);
  std::size_t got = 0;
  while (got < expected) {
    const std::size_t n = read_some(block.get() + got, expected - got);
    // A file that shrank since fstat stops early, holding `got` bytes.
    if (n == 0) break;
    got += n;
  }
  char buf[1 << 16];
  // The extra probe is needed only when the block filled up; a short read has already met the end
  // of the file.
  std::size_t n = got == expected ? read_some(buf, sizeof buf) : 0;
  if (n == 0) {
    // An empty file leaves neither a map nor _own, which gives empty content.
    if (got > 0) out._map = std::make_shared<const Map>(std::move(block), got);
    return out;
  }
  // A file that grew is copied into _own, and the remaining reads are appended to it.
  out._own.assign(block.get(), got);
  block.reset();
  for (; n > 0; n = read_some(buf, sizeof buf)) out._own.append(buf, n);
  return out;
}

std::string compress_group_listing(const std::string& listing) {
  // compressBound gives the largest size compress2 can produce; compress2 lowers cap to the real
  // length, and resize trims the string to it.
  uLongf cap = compressBound(static_cast<uLong>(listing.size()));
  std::string out(cap, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                           reinterpret_cast<const Bytef*>(listing.data()),
                           static_cast<uLong>(listing.size()), 9);
  if (rc != Z_OK) throw CompileError("[ERROR] compressing the group listing failed");
  out.resize(cap);
  return out;
}

const std::string& Parcel::external_info() const {
  // Built on first use and kept; later changes to groups are not reflected in the cached bytes.
  if (!_external_info) _external_info = compress_group_listing(groups_listing(groups));
  return *_external_info;
}

void Pack::package(const Parcel&) {}

void Pack::dump_content(const ParcelHead& info) {
  auto dump = [](const std::string& path, const ContentBytes& content) {
    pack::write_file_streamed(path, [&](const std::function<void(std::string_view)>& write) {
      content.in_pieces(pack::kContentPiece, write);
    });
  };
  // The three files are named relative to the working directory and are replaced in this order.
  dump("0.bin", info.ops_content);
  dump("1.bin", info.cpu_prepared_content);
  dump("2.bin", info.npu_content);
}

void Pack::print_parcel_len(const ParcelHead& info) {
  const int64_t total = info.ops_content_len + info.cpu_content_len + info.npu_content_len +
                        info.cpu_in_len + info.cpu_out_len + info.tmp_content_len;
  auto line = [](const std::string& text) { std::cout << text + "\n"; };
  line("Memory allocation info:");
  line("Mem0(ops): " + std::to_string(info.ops_content_len));
  line("Mem1(data): " + std::to_string(info.cpu_content_len));
  line("Mem2(instruction): " + std::to_string(info.npu_content_len));
  line("Mem3(in): " + std::to_string(info.cpu_in_len));
  line("Mem4(out): " + std::to_string(info.cpu_out_len));
  line("Mem5(tmp content): " + std::to_string(info.tmp_content_len));
  line("Total Memory Size: " + std::to_string(total));
  line("------------------------");
  std::cout.flush();
}

// An unknown type gives nullptr, which the caller must check.
std::unique_ptr<Pack> PackFactory::get_packager(std::string_view pack_type) {
  if (pack_type == "raw") return std::make_unique<PackHeadJsonBinary>();
  if (pack_type == "c_code") return std::make_unique<PackCCode>();
  return nullptr;
}

}  // namespace quarlix
