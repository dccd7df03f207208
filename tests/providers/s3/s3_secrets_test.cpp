// SPDX-License-Identifier: Apache-2.0
// No copy of the secret key outlives the S3 provider: a child signs
// requests of every kind (single and multipart uploads side by side,
// ranged reads, listings, copies, deletes) with a key of its own, drops the
// provider, and searches its memory for the key.

#include "providers/s3/s3_fixture.hpp"
#include "support/secret_scan.hpp"

#include <opc/streams.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using opcfs_test::cluster;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// The requests of the child; "" when every one did what it should.
std::string useProvider(opc::VirtualFileSystemOps& ops, const std::string& bucket) {
  const std::u16string base = widen("s3://" + bucket + "/");
  const std::string big(std::size_t{11} << 20, 'b'); // three parts of 5 MiB
  try {
    for (const auto& [name, content] :
         {std::pair<const char*, const std::string*>{"small.txt", nullptr}, {"big.bin", &big}}) {
      auto out = ops.createOutputStream(base + widen(name), std::ios_base::out);
      if (content)
        out->write(content->data(), static_cast<std::streamsize>(content->size()));
      else
        *out << "small";
      out->flush();
      if (!*out) return std::string("writing ") + name + " failed";
    }
    auto in = ops.createInputStream(base + u"big.bin", std::ios_base::in);
    std::string back((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    if (back != big) return "big.bin read back differs";
    ops.copy(base + u"small.txt", base + u"copy.txt", opc::ExistsMode::Overwrite);
    ops.rename(base + u"copy.txt", base + u"moved.txt");
    std::vector<std::u16string> files;
    ops.getFiles(base, files, true);
    if (files.size() != 3) return "listed " + std::to_string(files.size()) + " files";
    ops.remove(base + u"moved.txt");
  } catch (const std::exception& e) {
    return std::string("request failed: ") + e.what();
  }
  return std::string();
}

TEST(S3SecretsInMemory, NoCopyOfTheSecretKeyOutlivesTheProvider) {
  if (!cluster()->skipReason().empty()) GTEST_SKIP() << cluster()->skipReason();
  ASSERT_TRUE(cluster()->failure().empty()) << cluster()->failure();
  opcfs_test::SecretArena arena;
  const char* access = arena.randomText("AK", 9);
  const char* secret = arena.randomText("", 20);
  std::random_device rd;
  const std::string uid = "leak" + std::to_string(rd());
  const std::string bucket = "leak" + std::to_string(rd());
  // The commands carry the key: made in the arena, wiped after.
  const char* create =
      arena.join({"timeout 30 radosgw-admin -c '", cluster()->configFile().c_str(),
                  "' user create --uid=", uid.c_str(), " --display-name=", uid.c_str(),
                  " --access-key=", access, " --secret-key=", secret, " >/dev/null 2>&1"});
  ASSERT_EQ(std::system(create), 0);
  opcfs_test::SecretArena::wipe(create);
  const char* makeBucket =
      arena.join({"curl -sS -f --aws-sigv4 aws:amz:us-east-1:s3 -u '", access, ":", secret,
                  "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X PUT '",
                  cluster()->endpoint().c_str(), "/", bucket.c_str(), "' >/dev/null 2>&1"});
  ASSERT_EQ(std::system(makeBucket), 0);
  opcfs_test::SecretArena::wipe(makeBucket);

  const std::string report = opcfs_test::inChild([&] {
    std::string failure;
    std::string alive;
    {
      provider::S3Settings settings;
      settings.endpoint = cluster()->endpoint();
      settings.accessKey = access;
      settings.secretKey.assign(secret); // longer than a short string: one heap block
      settings.partSizeBytes = std::size_t{5} << 20;
      settings.connectTimeoutMs = 5000;
      settings.stallTimeoutMs = 10000;
      vfs::StorageSystemReference storage;
      provider::registerS3(storage, settings);
      explicit_bzero(&settings.secretKey[0], settings.secretKey.size());
      {
        opc::VirtualFileSystemOps ops(storage);
        failure = useProvider(ops, bucket);
      }
      // The scan sees the provider's own copy while it lives.
      alive = opcfs_test::findInMemory(arena, {opcfs_test::tailOf(secret)});
    }
    const std::string left = opcfs_test::findInMemory(arena, {opcfs_test::tailOf(secret)});
    return std::string(failure.empty() ? "1" : "0") + (alive.empty() ? "0" : "1") +
           (failure.empty() ? left : failure);
  });
  ASSERT_GE(report.size(), 2u) << "the child did not report";
  EXPECT_EQ(report[0], '1') << report.substr(2);
  EXPECT_EQ(report[1], '1') << "the scan does not see the live provider's key";
  if (report[0] == '1') EXPECT_EQ(report.substr(2), "") << "copies of the secret key left";
}

} // namespace
