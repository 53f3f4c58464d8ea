// A second user for the tests that need one: uid 65534, played when the
// suite runs as root, and a quarlix program that user can run.
#pragma once

#include <sys/types.h>

#include <string>

#include "test_helper.h"

namespace qtest_app {

inline constexpr uid_t kOtherUid = 65534;

// The quarlix program as user `uid` can run it: the build's own where that
// user can reach it, else a copy of the program and its package directory
// in `into`, laid out as in the build, since the program finds its
// libraries from its own place. A build in a folder only its owner can
// enter (a clone in a home, or in a folder of mktemp -d) needs the copy;
// `into` (a fresh folder of mkdtemp, removed with it) is opened to all.
// Empty, with *why saying why, when that user can run neither.
std::string program_for_user(uid_t uid, const qtest::TempDir& into, std::string* why);

}  // namespace qtest_app
