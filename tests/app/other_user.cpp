/*
 * Finds a path to the quarlix program that another user can run: first the build's own program and
 * package, otherwise a copy of both in a given folder with its permissions widened. Each try forks
 * a child that becomes that user, checks that every regular file under the package is readable and
 * runs `program --version`. The child reports why it failed over a pipe, and the parent reads
 * until every write end is closed, so an empty reason with a zero exit status means the user can
 * run it.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qtest_app {

namespace fs = std::filesystem;

namespace {

// Why `uid` can't run `program` with its package directory `package`, or
// empty when it can: in a child as that user, every file of the package
// (the program opens the command library and the weight packer's libraries
// from there while it compiles) is read and `program --version` runs.
std::string why_user_cant_run(uid_t uid, const std::string& program, const std::string& package) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    // Sends the reason to the parent and ends the forked child at once with status 1, without
    // running its exit handlers.
    auto fail = [&](const std::string& why) {
      (void)!::write(pipe_ends[1], why.data(), why.size());
      ::_exit(1);
    };
    // setgroups and setgid must come while still root; after setuid the child could no longer
    // change its groups. The group id used is the uid's number.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) fail("can't become that user");
    std::error_code ec;
    // With an error_code the iterator sets ec and stops instead of throwing; the check below
    // reports that.
    for (fs::recursive_directory_iterator it(package, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && ::access(it->path().c_str(), R_OK) != 0) fail("can't read " + it->path().string());
    if (ec) fail("can't read the folder " + package + " (" + ec.message() + ")");
    const int null = ::open("/dev/null", O_RDWR);
    // The program's own output goes to /dev/null; only the pipe carries a reason back.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail("can't open /dev/null");
    ::fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
    ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
    // execl returns only on failure. On success the write end, marked close-on-exec, closes in the
    // new program, so the parent reads nothing.
    fail("can't run " + program + " (" + std::strerror(errno) + ")");
  }
  ::close(pipe_ends[1]);
  std::string why;
  char buffer[512];
  // Reads until end of file, which comes once the child has exited or exec'd and no write end is
  // left open.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  // When fork failed, the parent's write end is already closed, so the read above ends at once and
  // this line reports it.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "can't start a process as that user";
  // No reason written but a bad end means the program itself failed; the message gives its exit
  // status or the signal that ended it.
  if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    why = program + " --version ended with " +
          (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status)));
  return why;
}

}  // namespace

std::string program_for_user(uid_t uid, const qtest::TempDir& into, std::string* why) {
  const std::string program = qtest::bin_dir() + "/quarlix";
  // The build's own program and package come first; no copy is made when that user can already run
  // them.
  const std::string in_place = why_user_cant_run(uid, program, qtest::package_dir());
  if (in_place.empty()) return program;
  std::error_code ec;
  // The copy is laid out as bin/quarlix and lib/quarlix under `into`, the paths the retry below
  // uses.
  qtest::copy_program(into.path(), false, ec);
  // Readable by all, and where the owner may run a file, so may all.
  if (!ec) {
    for (fs::recursive_directory_iterator it(into.path(), ec), end; !ec && it != end; it.increment(ec)) {
      // Links are skipped because fs::permissions follows them and would change their targets.
      if (it->is_symlink()) continue;
      // Folders, and files their owner may run, get every bit but group and others write; every
      // other file gets only read for all.
      const bool runs = it->is_directory() || (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      const fs::perms add = runs ? fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write
                                 : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
      fs::permissions(it->path(), add, fs::perm_options::add, ec);
    }
  }
  // `into` itself must be readable and enterable by group and others, or the user could not reach
  // anything inside it.
  if (!ec) fs::permissions(into.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
  if (ec) {
    *why = in_place + ", and no copy could be made in " + into.path() + " (" + ec.message() + ")";
    return "";
  }
  // The same check is run again on the copy.
  const std::string copied = why_user_cant_run(uid, into.file("bin/quarlix"), into.file("lib/quarlix"));
  if (copied.empty()) return into.file("bin/quarlix");
  *why = in_place + "; nor its copy in " + into.path() + ": " + copied;
  return "";
}

}  // namespace qtest_app
