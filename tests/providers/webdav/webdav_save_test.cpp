// SPDX-License-Identifier: Apache-2.0
// The WebDAV provider's own save through a recording, disturbing relay in
// front of the real servers: how many requests a save takes, another
// client's change between the read and the save, a lost reply to the
// final MOVE, and a server gone after the upload.

#include "providers/webdav/webdav_fixture.hpp"
#include "support/recording_relay.hpp"

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

using opcfs_test::DavKind;
using opcfs_test::HttpRequest;
using opcfs_test::RecordingRelay;
using opcfs_test::WebDavTest;
namespace provider = zorvan::storage::provider;
namespace vfs = zorvan::storage::vfs;

std::string joined(const std::vector<std::string>& methods) {
  std::string text;
  for (const std::string& m : methods)
    text += (text.empty() ? "" : " ") + m;
  return text;
}

int countOf(const std::vector<std::string>& methods, const std::string& method) {
  int n = 0;
  for (const std::string& m : methods)
    n += m == method ? 1 : 0;
  return n;
}

struct Outcome {
  int code = 0;
  std::string what;
};

class WebDavSaveTest : public WebDavTest {
protected:
  void SetUp() override {
    WebDavTest::SetUp();
    relay_ = std::make_unique<RecordingRelay>(server_->port(), nullptr,
                                              RecordingRelay::Origin::Rewritten);
  }
  void TearDown() override { relay_.reset(); }

  std::u16string via(const std::string& name) const { return relay_->iri("/" + share(name)); }

  /// Saves `content` at `name` through the relay.
  Outcome save(const std::string& name, const std::string& content, bool backup) {
    opc::CommitOptions options;
    options.removeBackup(!backup);
    try {
      opc::CommitFile file(ops_, via(name), options);
      file.stream() << content;
      file.commit();
      return Outcome{};
    } catch (const opc::Exception& e) {
      return Outcome{e.code().value(), e.what()};
    }
  }

  /// Another client's PUT, straight to the server.
  void putByAnotherClient(const std::string& name, const std::string& content) const {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server_->url(share(name)).c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    long status = 0;
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK);
    ASSERT_TRUE(status == 201 || status == 204) << status;
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(server_->local(folder_)))
      if (e.path().filename() != ".DAV") found.insert(e.path().filename().string());
    return found;
  }

  std::unique_ptr<RecordingRelay> relay_;
};

// One PROPFIND of the target, the PUT, the PROPFIND of its stored size and
// the MOVE; a backup adds its COPY and the PROPPATCH of its time. lighttpd
// judges an If header by the MOVE's source only, so the target's tag is
// checked by one more PROPFIND just before the MOVE there.
TEST_P(WebDavSaveTest, ASmallSaveTakesAFewRequests) {
  const std::string small(4096, 'x');
  const int extra = GetParam() == DavKind::Lighttpd ? 1 : 0;
  // The first save lets the provider learn how the server takes conditions.
  server_->writeFile(share("warm"), "old");
  ASSERT_EQ(save("warm", "warm", false).code, 0);
  server_->writeFile(share("pkg"), "old content");
  struct Case {
    const char* name;
    bool backup;
    int most;
  } cases[] = {{"without backup", false, 4 + extra}, {"with backup", true, 6 + extra}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->mark();
    const Outcome out = save("pkg", small, c.backup);
    ASSERT_EQ(out.code, 0) << out.what;
    const auto methods = relay_->methods();
    EXPECT_LE(static_cast<int>(methods.size()), c.most) << joined(methods);
    EXPECT_EQ(countOf(methods, "PUT"), 1) << joined(methods);
    EXPECT_EQ(countOf(methods, "MOVE"), 1) << joined(methods);
    EXPECT_EQ(countOf(methods, "COPY"), c.backup ? 1 : 0) << joined(methods);
    EXPECT_EQ(server_->readFile(share("pkg")), small);
  }
  EXPECT_EQ(server_->readFile(share("pkg.bak")), small) << "the second save backs up the first";
  EXPECT_EQ(names(), (std::set<std::string>{"warm", "pkg", "pkg.bak"}));
}

// Another client puts a new version while the save runs (just before the
// save's PUT, or just before its MOVE): the save fails with ESTALE, their
// version stays, and nothing of the save is left but a backup it made of
// the version it read. Each case runs on a fresh provider and on one that
// has saved before (lighttpd: one that checks the tag just before the MOVE;
// a change after that check is the window that server leaves open).
TEST_P(WebDavSaveTest, AnotherClientsChangeMeanwhileFailsTheSaveAndStays) {
  struct Case {
    const char* before;
    bool backup;
  } cases[] = {{"PUT", false}, {"PUT", true}, {"MOVE", false}, {"MOVE", true}};
  for (const bool warmed : {false, true}) {
    if (warmed) {
      server_->writeFile(share("warm"), "old");
      ASSERT_EQ(save("warm", "warm", false).code, 0);
      std::filesystem::remove(server_->local(share("warm")));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(warmed ? "after a save, " : "fresh, ") + "before the " + c.before +
                   (c.backup ? ", with backup" : ""));
      if (warmed && GetParam() == DavKind::Lighttpd && std::string(c.before) == "MOVE") continue;
      server_->writeFile(share("pkg"), "old");
      std::filesystem::remove(server_->local(share("pkg.bak")));
      relay_->mark();
      relay_->setDisturbance([&](const HttpRequest& r, const RecordingRelay::Turn& turn) {
        if (r.method == c.before && turn.ofMethod == 0)
          putByAnotherClient("pkg", "their new version");
        return RecordingRelay::Action::pass();
      });
      const Outcome out = save("pkg", "mine", c.backup);
      relay_->setDisturbance(nullptr);
      EXPECT_EQ(out.code, ESTALE) << out.what;
      EXPECT_NE(out.what.find("The file changed since it was read"), std::string::npos) << out.what;
      EXPECT_EQ(server_->readFile(share("pkg")), "their new version");
      const bool backedUp = c.backup && std::string(c.before) == "MOVE";
      if (backedUp) EXPECT_EQ(server_->readFile(share("pkg.bak")), "old");
      EXPECT_EQ(names(), backedUp ? (std::set<std::string>{"pkg", "pkg.bak"})
                                  : (std::set<std::string>{"pkg"}))
          << joined(relay_->methods());
    }
  }
}

// A new target that another client creates meanwhile is theirs too.
TEST_P(WebDavSaveTest, ANewTargetMadeMeanwhileByAnotherClientStays) {
  relay_->setDisturbance([&](const HttpRequest& r, const RecordingRelay::Turn& turn) {
    if (r.method == "PUT" && turn.ofMethod == 0) putByAnotherClient("pkg", "theirs");
    return RecordingRelay::Action::pass();
  });
  const Outcome out = save("pkg", "mine", false);
  EXPECT_EQ(out.code, ESTALE) << out.what;
  EXPECT_EQ(server_->readFile(share("pkg")), "theirs");
  EXPECT_EQ(names(), (std::set<std::string>{"pkg"}));
}

// The server does the MOVE, its reply is lost: the MOVE is not sent again,
// and the store shows the save succeeded.
TEST_P(WebDavSaveTest, ALostReplyToTheMoveIsResolvedByLookingAtTheStore) {
  // lighttpd's first conditional MOVE is refused (see above): the lost
  // reply is to be the one of the MOVE that replaces the file.
  server_->writeFile(share("pkg"), "old");
  ASSERT_EQ(save("pkg", "warm", false).code, 0);
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    server_->writeFile(share("pkg"), "old");
    relay_->mark();
    relay_->setDisturbance([](const HttpRequest& r, const RecordingRelay::Turn&) {
      return r.method == "MOVE" ? RecordingRelay::Action::loseReply()
                                : RecordingRelay::Action::pass();
    });
    const Outcome out = save("pkg", "new content", backup);
    EXPECT_EQ(out.code, 0) << out.what << " after " << joined(relay_->methods());
    EXPECT_EQ(countOf(relay_->methods(), "MOVE"), 1) << joined(relay_->methods());
    EXPECT_EQ(server_->readFile(share("pkg")), "new content");
    if (backup) EXPECT_EQ(server_->readFile(share("pkg.bak")), "old");
    EXPECT_EQ(names(),
              backup ? (std::set<std::string>{"pkg", "pkg.bak"}) : (std::set<std::string>{"pkg"}));
  }
}

// The reply to each request of a save is lost in turn (the server did the
// work): the save succeeds with the new content or fails with the old one
// in place, and leaves nothing but the backup it was asked for.
TEST_P(WebDavSaveTest, ALostReplyToAnyRequestNeverTearsOrLeavesAnything) {
  server_->writeFile(share("pkg"), "old");
  ASSERT_EQ(save("pkg", "warm", false).code, 0); // lighttpd learns its conditions
  struct Case {
    const char* method;
    std::size_t ofMethod;
  } cases[] = {{"PROPFIND", 0}, {"PUT", 0},       {"PROPFIND", 1},
               {"COPY", 0},     {"PROPPATCH", 0}, {"MOVE", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(c.ofMethod));
    server_->writeFile(share("pkg"), "old");
    for (const std::string& name : names())
      if (name != "pkg") std::filesystem::remove(server_->local(share(name)));
    relay_->mark();
    relay_->setDisturbance([&](const HttpRequest& r, const RecordingRelay::Turn& turn) {
      return r.method == c.method && turn.ofMethod == c.ofMethod
                 ? RecordingRelay::Action::loseReply()
                 : RecordingRelay::Action::pass();
    });
    const Outcome out = save("pkg", "new content", true);
    relay_->setDisturbance(nullptr);
    const std::string held = server_->readFile(share("pkg"));
    if (out.code == 0)
      EXPECT_EQ(held, "new content") << joined(relay_->methods());
    else
      EXPECT_EQ(held, "old") << out.what << " after " << joined(relay_->methods());
    for (const std::string& name : names())
      EXPECT_TRUE(name == "pkg" || name == "pkg.bak")
          << name << " after " << joined(relay_->methods());
  }
}

// The server goes away after the upload: the save fails, the target keeps
// the old content, and the failure names the staging file left behind.
TEST_P(WebDavSaveTest, AServerGoneAfterTheUploadNamesWhatIsLeft) {
  server_->writeFile(share("pkg"), "old");
  bool gone = false;
  relay_->setDisturbance([&gone](const HttpRequest& r, const RecordingRelay::Turn&) {
    if (r.method == "MOVE") gone = true;
    return gone ? RecordingRelay::Action::drop() : RecordingRelay::Action::pass();
  });
  const Outcome out = save("pkg", "new content", false);
  EXPECT_NE(out.code, 0);
  EXPECT_EQ(server_->readFile(share("pkg")), "old");
  const auto left = names();
  ASSERT_EQ(left.size(), 2u);
  std::string staging;
  for (const std::string& name : left)
    if (name != "pkg") staging = name;
  EXPECT_NE(out.what.find("left on the server: "), std::string::npos) << out.what;
  EXPECT_NE(out.what.find(staging), std::string::npos) << out.what;

  // Back again: a failed upload removes its staging file itself.
  std::filesystem::remove(server_->local(share(staging)));
  gone = false;
  relay_->setDisturbance([](const HttpRequest& r, const RecordingRelay::Turn&) {
    return r.method == "MOVE" ? RecordingRelay::Action::drop() : RecordingRelay::Action::pass();
  });
  const Outcome refused = save("pkg", "new content", false);
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.what.find("left on the server"), std::string::npos) << refused.what;
  EXPECT_EQ(server_->readFile(share("pkg")), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"pkg"}));
}

// Content past what the provider holds in memory streams to the server as
// it is written (one PUT of unknown length); the server's refusal part-way
// fails the save with its own code, and a save dropped before its commit
// ends its PUT and leaves nothing.
TEST_P(WebDavSaveTest, LargeContentStreamsToTheServer) {
  std::string large(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + (i * 7919) % 26);
  server_->writeFile(share("pkg"), "old");
  opc::CommitOptions options;
  options.removeBackup(false);
  {
    opc::CommitFile file(ops_, iri("pkg"), options);
    file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    file.commit();
  }
  EXPECT_EQ(server_->readFile(share("pkg")), large);
  EXPECT_EQ(server_->readFile(share("pkg.bak")), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"pkg", "pkg.bak"}));

  {
    opc::CommitFile dropped(ops_, iri("pkg"), opc::CommitOptions());
    dropped.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
  }
  EXPECT_EQ(server_->readFile(share("pkg")), large);
  EXPECT_EQ(names(), (std::set<std::string>{"pkg", "pkg.bak"}));

  const std::string small = on("small"); // takes bodies of up to 1 KiB
  server_->writeFile(small + "/pkg", "old");
  try {
    opc::CommitFile refused(ops_, server_->iri(small + "/pkg"), opc::CommitOptions());
    refused.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    refused.commit();
    ADD_FAILURE() << "the save succeeded";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code().value(), EFBIG) << e.what();
    EXPECT_NE(std::string(e.what()).find("PUT: HTTP 413"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server_->readFile(small + "/pkg"), "old");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(server_->local(small)))
    if (e.path().filename() != ".DAV") left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"pkg"}));
}

OPCFS_ON_BOTH_SERVERS(WebDavSaveTest);

// A streamed PUT cannot be sent again: credentials must be taken with the
// first request, whichever way they are offered.
class WebDavStreamedCredentialsTest : public WebDavTest {};

TEST_P(WebDavStreamedCredentialsTest, LargeContentReachesAShareBehindCredentials) {
  const std::string large(10 * 1024 * 1024, 'c');
  for (const provider::WebDavAuth auth : {provider::WebDavAuth::Basic, provider::WebDavAuth::Any}) {
    SCOPED_TRACE(auth == provider::WebDavAuth::Basic ? "Basic" : "Any");
    provider::WebDavSettings settings;
    provider::WebDavOrigin site =
        opcfs_test::site("http://127.0.0.1:" + std::to_string(server_->port()), opcfs_test::kUser,
                         opcfs_test::kPassword);
    site.auth = auth;
    settings.origins.push_back(site);
    vfs::StorageSystemReference storage;
    provider::registerWebDav(storage, settings);
    opc::VirtualFileSystemOps ops(storage);
    server_->writeFile("auth/big.bin", "old");
    opc::CommitFile file(ops, server_->iri("auth/big.bin"), opc::CommitOptions());
    file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    EXPECT_NO_THROW(file.commit());
    EXPECT_EQ(server_->readFile("auth/big.bin"), large);
  }
}

OPCFS_ON_BOTH_SERVERS(WebDavStreamedCredentialsTest);

} // namespace
