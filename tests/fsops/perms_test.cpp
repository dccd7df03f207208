// SPDX-License-Identifier: Apache-2.0
// Permission bits combine with |, & and ~ and stay a Perms::Perms_tag, so a
// combination goes straight into setPermissions.

#include "support/test_support.hpp"

#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using opc::Perms;

// The operators are usable in constant expressions and keep the type.
static_assert(std::is_same_v<decltype(Perms::owner_read | Perms::owner_write), Perms::Perms_tag>);
static_assert(std::is_same_v<decltype(Perms::owner_all & Perms::owner_read), Perms::Perms_tag>);
static_assert(std::is_same_v<decltype(~Perms::owner_write), Perms::Perms_tag>);
// Being constexpr, this fails to compile if the operator stops being usable in constant
// expressions.
constexpr Perms::Perms_tag kReadWrite = Perms::owner_read | Perms::owner_write;

TEST(PermsTag, OperatorsCombineBits) {
  struct Case {
    const char* name;
    Perms::Perms_tag value;
    unsigned expected;
  };
  // Starts from no bits, so the two steps give 040 | 04 = 044.
  Perms::Perms_tag accumulated = Perms::no_perms;
  accumulated |= Perms::group_read;
  accumulated |= Perms::others_read;
  // Starts from 0777, so keeping the owner's bits leaves 0700.
  Perms::Perms_tag narrowed = Perms::all_all;
  narrowed &= Perms::owner_all;
  const Case cases[] = {
      {"owner read | owner write", kReadWrite, 0600},
      {"or of groups", Perms::owner_all | Perms::group_read | Perms::others_exe, 0741},
      {"and picks common bits", Perms::all_all & Perms::group_all, 070},
      {"and of disjoint bits", Perms::owner_read & Perms::group_read, 0},
      {"and with complement clears a bit", Perms::all_all & ~Perms::group_write, 0757},
      {"complement flips all 32 bits", ~Perms::no_perms, 0xFFFFFFFFu},
      {"|= adds", accumulated, 044},
      {"&= keeps", narrowed, 0700},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    // Compared as unsigned so that the complement's high bits count too, not just the nine mode
    // bits.
    EXPECT_EQ(static_cast<unsigned>(c.value), c.expected);
  }
}

class PermsOnFile : public opcfs_test::TempDirTest {};

TEST_F(PermsOnFile, CombinedBitsGoIntoSetPermissions) {
  writeFile("f", "x");
  opc::LocalFileSystemOps local;
  // 0400 | 0200 | 040 is 0640, passed without a cast because the result is still a Perms_tag.
  local.setPermissions(upath("f"), Perms::owner_read | Perms::owner_write | Perms::group_read);
  const Perms::Perms_tag now = local.getPermissions(upath("f"));
  // The mask limits the comparison to the nine permission bits, whatever else the query reports.
  EXPECT_EQ(static_cast<unsigned>(now & Perms::all_all), 0640u);

  // The complement has all its high bits set, so `now` is masked first to keep other bits out of
  // the call. 0640 without 0200 leaves 0440.
  local.setPermissions(upath("f"), (now & Perms::all_all) & ~Perms::owner_write);
  EXPECT_EQ(static_cast<unsigned>(local.getPermissions(upath("f")) & Perms::all_all), 0440u);
}

} // namespace
