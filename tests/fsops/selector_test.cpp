// SPDX-License-Identifier: Apache-2.0
// Choosing the back-end for a path.

#include <opc/file_system_ops_selector.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace vfs = zorvan::storage::vfs;

// Checks which back-end a selector hands out for a path, comparing the addresses of the returned
// references so that identity is tested and not just type. A selector built without a storage
// reference serves local paths and throws this message for virtual ones; one built with storage
// chooses by IRI prefix. Copies are shown to hand out the same two back-ends as the original.
const std::string kNoVirtual = "Virtual file system operations are not supported. A "
                               "StorageSystemReference was not provided.";

// ADD_FAILURE records a failure without throwing, so a call that returns normally is reported and
// the catch is not entered. The exception must carry a default error_code, so this refusal has a
// message but no system error.
void expectNoVirtual(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(std::string(e.what()), kNoVirtual);
    EXPECT_EQ(e.code(), boost::system::error_code());
    EXPECT_FALSE(e.code().failed());
  }
}

TEST(Selector, WithoutStorageOnlyLocal) {
  const opc::FileSystemOpsSelector selector;
  opc::FileSystemOps& local = selector.getPhysical();
  EXPECT_NE(dynamic_cast<opc::LocalFileSystemOps*>(&local), nullptr);
  EXPECT_EQ(&selector.getLocal(), &local);
  EXPECT_EQ(&selector.getForPath(u"/tmp/x"), &local);
  EXPECT_EQ(&selector.getForPath(u"relative"), &local);
  expectNoVirtual([&] { selector.getVirtual(); });
  expectNoVirtual([&] { selector.getForPath(u"file:///tmp/x"); });
}

TEST(Selector, WithStorageByPrefix) {
  vfs::StorageSystemReference storage;
  const opc::FileSystemOpsSelector selector(storage);
  opc::FileSystemOps& virt = selector.getVirtual();
  auto* asVirtual = dynamic_cast<opc::VirtualFileSystemOps*>(&virt);
  ASSERT_NE(asVirtual, nullptr);
  EXPECT_TRUE(asVirtual->getStorageSystem() == storage);
  EXPECT_EQ(&selector.getVirtual(), &virt);
  EXPECT_NE(&selector.getPhysical(), &virt);

  // The expectation comes from hasIRIPrefix, so doubtful spellings such as c:/x, file:x and ab:/
  // must merely agree with that helper. The two checks after the loop pin one fixed path of each
  // kind.
  for (const std::u16string path : {u"file:///tmp/x", u"nosuch://host/x", u"/tmp/x", u"relative/x",
                                    u"c:/x", u"", u"file:x", u"ab:/"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    opc::FileSystemOps& expected =
        vfs::hasIRIPrefix(path) ? selector.getVirtual() : selector.getPhysical();
    EXPECT_EQ(&selector.getForPath(path), &expected);
  }
  EXPECT_EQ(&selector.getForPath(u"file:///tmp/x"), &virt);
  EXPECT_EQ(&selector.getForPath(u"/tmp/x"), &selector.getPhysical());
}

TEST(Selector, CopiesShareTheBackEnds) {
  // The optional lets the original be destroyed in mid-test while the copy stays in scope.
  std::optional<opc::FileSystemOpsSelector> original(std::in_place, vfs::StorageSystemReference());
  const opc::FileSystemOpsSelector copy = *original;
  opc::FileSystemOps& local = original->getLocal();
  opc::FileSystemOps& virt = original->getVirtual();
  EXPECT_EQ(&copy.getPhysical(), &local);
  EXPECT_EQ(&copy.getLocal(), &local);
  EXPECT_EQ(&copy.getVirtual(), &virt);

  // The back-ends live as long as any copy does.
  original.reset();
  boost::system::error_code ec;
  EXPECT_FALSE(local.exists(u"/nonexistent/opcfs/selector", ec));
  EXPECT_FALSE(virt.exists(u"file:///nonexistent/opcfs/selector", ec));
  EXPECT_FALSE(ec.failed());
}

} // namespace
