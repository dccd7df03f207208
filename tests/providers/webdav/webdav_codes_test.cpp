// SPDX-License-Identifier: Apache-2.0
// Codes and names a caller can act on, on both real servers: the open
// modes a file stream takes, a save into a folder that does not exist, and
// listed IRIs that equal the ones appendPath builds, whatever the server
// escapes in its hrefs (the real servers, and the canned-reply server for
// spellings they do not use).

#include "providers/webdav/webdav_fixture.hpp"
#include "support/listed_iris.hpp"
#include "support/canned_http_server.hpp"

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using boost::system::error_code;
using opcfs_test::expectListedAsBuilt;
using opcfs_test::WebDavTest;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

class WebDavCodesTest : public WebDavTest {};

// The header promises `mode` | out: trunc and app without out open as a
// file stream would with it.
TEST_P(WebDavCodesTest, OutputModesWithoutOutAreTakenWithIt) {
  struct Case {
    const char* name;
    std::ios_base::openmode mode;
    const char* stored;
  };
  const Case cases[] = {
      {"binary | trunc", std::ios_base::binary | std::ios_base::trunc, "new"},
      {"trunc", std::ios_base::trunc, "new"},
      {"binary", std::ios_base::binary, "new"},
      {"app", std::ios_base::app, "old content, longer+new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->writeFile(share("f.bin"), "old content, longer+");
    error_code ec;
    auto out = ops_.createOutputStream(iri("f.bin"), c.mode, ec);
    ASSERT_TRUE(out) << ec.message();
    *out << "new";
    out->flush();
    EXPECT_TRUE(out->good());
    out.reset();
    EXPECT_EQ(server_->readFile(share("f.bin")), c.stored);
  }
}

// A listed IRI is the IRI appendPath builds for the same name, files and
// folders, at the top and below.
TEST_P(WebDavCodesTest, ListedIrisEqualTheOnesAppendPathBuilds) {
  const char* const names[] = {
      "Re: minutes.docx", "a+b=c&d",
      "semi;comma,'q'",   "C# notes.docx",
      "50%41.docx",       "a;b=c&d @x!$()*.docx",
      "~_-.docx",         "\xc3\xa9t\xc3\xa9 [1].docx",
  };
  ops_.createFolder(ops_.appendPath(iri(), u"sub"));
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
      ops_.remove(file);
      ops_.remove(dir);
    }
    EXPECT_FALSE(server_->existsLocally(share(name))) << "removed by the name it was built with";
  }
}

// A save into a folder that does not exist fails with "no entry" and
// leaves nothing behind.
TEST_P(WebDavCodesTest, ASaveIntoAMissingFolderFailsAsNoEntry) {
  char source[] = "/tmp/ocs-src-XXXXXX";
  const int fd = ::mkstemp(source);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(source, std::ios::binary) << "package";
  opc::LocalFileSystemOps local;
  const std::u16string target = ops_.appendPath(iri(), u"no/such/pkg.docx");
  std::string what;
  error_code ec;
  try {
    ops_.replaceFileWithBackup(target, local, opc::detail::toStringFromUTF8String(source, false),
                               opc::CommitOptions());
  } catch (const opc::Exception& e) {
    what = e.what();
    ec = e.code();
  }
  std::remove(source);
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
  // The message names the caller's target, not the save's temporary file.
  EXPECT_NE(what.find(opc::detail::toUTF8String(target, false)), std::string::npos) << what;
  EXPECT_EQ(what.find(".tmp"), std::string::npos) << what;
  std::vector<std::u16string> left;
  ops_.getFiles(iri(), left, true);
  EXPECT_TRUE(left.empty()) << opcfs_test::shownIris(left);
}

OPCFS_ON_BOTH_SERVERS(WebDavCodesTest);

// Servers spell hrefs in many ways (over-escaped, lower-case escapes, raw
// UTF-8, full URLs of another host name): each lists as the IRI appendPath
// builds for the name.
TEST(WebDavHrefSpellings, EachListsAsTheIriAppendPathBuilds) {
  struct Case {
    const char* href;
    const char* name;
  };
  const Case cases[] = {
      {"/d/Re%3A%20minutes.docx", "Re: minutes.docx"},
      {"/d/Re:%20minutes.docx", "Re: minutes.docx"},
      {"/d/a%2Bb%3Dc%26d", "a+b=c&d"},
      {"/d/a+b=c&amp;d", "a+b=c&d"},
      {"/d/semi%3bcomma%2c%27q%27", "semi;comma,'q'"},
      {"http://localhost.localdomain/d/semi;comma,'q'", "semi;comma,'q'"},
      {"/d/%c3%a9t%C3%A9%20%5B1%5D.docx", "\xc3\xa9t\xc3\xa9 [1].docx"},
      {"/d/\xc3\xa9t\xc3\xa9 [1].docx", "\xc3\xa9t\xc3\xa9 [1].docx"},
      {"/d/50%2541%7e.docx", "50%41~.docx"},
      {"/d/%7E_-.docx/", "~_-.docx"},
  };
  std::string responses;
  for (const Case& c : cases)
    responses += "<D:response><D:href>" + std::string(c.href) +
                 "</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
                 "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  opcfs_test::CannedHttpServer server([&](const opcfs_test::HttpRequest& r) {
    if (r.method != "PROPFIND") return opcfs_test::HttpReply::status(405);
    return opcfs_test::HttpReply::status(
        207, {{"Content-Type", "application/xml"}},
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/d/</D:href><D:propstat><D:prop>"
        "<D:resourcetype><D:collection/></D:resourcetype></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" +
            responses + "</D:multistatus>");
  });
  vfs::StorageSystemReference storage;
  provider::WebDavSettings settings;
  settings.stallTimeoutMs = 5000;
  const auto dav = provider::registerWebDav(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  const std::string url = server.url("/d");
  const std::u16string folder(url.begin(), url.end());
  const std::vector<provider::ListItem> items = dav->list(vfs::AbsoluteIRI(folder), false);
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(cases[i].href);
    EXPECT_EQ(items[i].iri.toString(),
              ops.appendPath(folder, opc::detail::toStringFromUTF8String(cases[i].name, false)));
  }
}

} // namespace
