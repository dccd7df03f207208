// SPDX-License-Identifier: Apache-2.0
// Codes and names a caller can act on, against the gateway: the open modes
// a file stream takes, the queries of a key in a bucket that does not
// exist, listed IRIs that equal the ones appendPath builds, and a save
// into a folder that does not exist.

#include "providers/s3/s3_fixture.hpp"
#include "support/listed_iris.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using boost::system::error_code;
using opcfs_test::expectListedAsBuilt;
using opcfs_test::readAll;
using opcfs_test::S3Test;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;

class S3CodesTest : public S3Test {};

// The header promises `mode` | out: trunc and app without out open as a
// file stream would with it.
TEST_F(S3CodesTest, OutputModesWithoutOutAreTakenWithIt) {
  struct Case {
    const char* name;
    std::ios_base::openmode mode;
  };
  const Case cases[] = {
      {"binary | trunc", std::ios_base::binary | std::ios_base::trunc},
      {"trunc", std::ios_base::trunc},
      {"binary", std::ios_base::binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.bin", "old content, longer");
    error_code ec;
    auto out = ops_.createOutputStream(iri("f.bin"), c.mode, ec);
    ASSERT_TRUE(out) << ec.message();
    *out << "new";
    out->flush();
    EXPECT_TRUE(out->good());
    out.reset();
    EXPECT_EQ(get("f.bin"), "new");
  }
}

// A key in a bucket that does not exist is not there, as a missing key is.
TEST_F(S3CodesTest, AKeyInAMissingBucketIsNoEntry) {
  const std::u16string bucket = widen("s3://" + bucket_ + "-gone");
  for (const std::u16string& path :
       {bucket + u"/pkg.docx", bucket + u"/a/b/pkg.docx", bucket + u"/", iri("missing.docx")}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    error_code ec;
    EXPECT_FALSE(ops_.exists(path, ec));
    EXPECT_FALSE(ec.failed()) << ec.message();
    EXPECT_FALSE(ops_.isFile(path, ec));
    EXPECT_FALSE(ec.failed()) << ec.message();
    EXPECT_FALSE(ops_.isFolder(path, ec));
    EXPECT_FALSE(ec.failed()) << ec.message();
  }
  // What needs the entry still fails with "no entry".
  error_code ec;
  ops_.getPermissions(bucket + u"/pkg.docx", ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

// A listed IRI is the IRI appendPath builds for the same name, files and
// folders, at the top and below; and the name is the key on the server.
TEST_F(S3CodesTest, ListedIrisEqualTheOnesAppendPathBuilds) {
  const char* const names[] = {
      "Re: minutes.docx",
      "a+b=c&d",
      "semi;comma,'q'",
      "C# notes.docx",
      "what?.docx",
      "50%41.docx",
      "100%.docx",
      "a;b=c&d @x!$()*.docx",
      "\xc3\xa9t\xc3\xa9 [1].docx",
      "tilde~under_score-dot.docx",
  };
  ops_.createFolder(iri("sub"));
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const std::u16string u = opc::detail::toStringFromUTF8String(name, false);
    for (const std::u16string& folder : {iri(), ops_.appendPath(iri(), u"sub")}) {
      const std::u16string file = ops_.appendPath(folder, u);
      const std::u16string dir = ops_.appendPath(folder, u + u" folder");
      auto out = ops_.createOutputStream(file, std::ios_base::out);
      ASSERT_TRUE(out);
      *out << name;
      out.reset();
      ops_.createFolder(dir);
      expectListedAsBuilt(storage_, folder, file, dir);
      EXPECT_EQ(readAll(ops_, file), name);
      ops_.remove(file);
      ops_.remove(dir);
    }
  }
  // The server's key is the name itself.
  auto out =
      ops_.createOutputStream(ops_.appendPath(iri(), u"Re: minutes.docx"), std::ios_base::out);
  ASSERT_TRUE(out);
  out.reset();
  EXPECT_EQ(get("Re%3A%20minutes.docx"), "");
  const std::vector<std::string> stored = keys();
  EXPECT_NE(std::find(stored.begin(), stored.end(), "Re: minutes.docx"), stored.end());
}

// A save into a folder that does not exist fails with "no entry" and
// leaves no key behind.
TEST_F(S3CodesTest, ASaveIntoAMissingFolderFailsAsNoEntry) {
  char name[] = "/tmp/ocs-src-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << "package";
  opc::LocalFileSystemOps local;
  const std::u16string target = iri("no/such/prefix/pkg.docx");
  std::string what;
  error_code ec;
  try {
    ops_.replaceFileWithBackup(target, local, widen(name), opc::CommitOptions());
  } catch (const opc::Exception& e) {
    what = e.what();
    ec = e.code();
  }
  std::remove(name);
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
  // The message names the caller's target, not the save's temporary key.
  EXPECT_NE(what.find(opc::detail::toUTF8String(target, false)), std::string::npos) << what;
  EXPECT_EQ(what.find(".tmp"), std::string::npos) << what;
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(openUploads(), 0u);
}

} // namespace
