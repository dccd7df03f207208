// SPDX-License-Identifier: Apache-2.0
// The contracts on the S3 provider, against the RADOS Gateway of the
// program's single-node Ceph cluster, with a fresh bucket per test.

#include "contracts/provider_contract.hpp"
#include "contracts/save_contract.hpp"
#include "providers/s3/s3_fixture.hpp"

namespace opcfs_contract {

namespace {

// The fixture's bucket and storage system, made outside a test of its own.
class Bucket : public opcfs_test::S3Test {
public:
  void TestBody() override {}
  using S3Test::SetUp;
  using S3Test::url;
  /// `curl --aws-sigv4` arguments with the test keys.
  static std::string signing() {
    return "--aws-sigv4 aws:amz:us-east-1:s3 -u '" + opcfs_test::cluster()->accessKey() + ":" +
           opcfs_test::cluster()->secretKey() + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'";
  }
  vfs::StorageSystemReference storage() const { return storage_; }
  std::u16string folderIri(const std::string& name) const { return iri(name); }
};

class S3BackEnd : public ProviderBackEnd {
public:
  /// Null when the test was skipped or failed while the bucket was made.
  static std::unique_ptr<ProviderBackEnd> make() {
    auto backEnd = std::make_unique<S3BackEnd>();
    backEnd->bucket_.SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return nullptr;
    backEnd->root_ = vfs::AbsoluteIRI(backEnd->bucket_.folderIri("c"));
    vfs::Folder(backEnd->root_, backEnd->storage()).createFolder();
    return backEnd;
  }
  vfs::StorageSystemReference storage() const override { return bucket_.storage(); }
  vfs::AbsoluteIRI root() const override { return root_; }
  /// Another client's PUT of `content` as `name` in the test's folder.
  bool putByCurl(const std::string& name, const std::string& content) const {
    return curlPut(bucket_.url("c/" + name), content, Bucket::signing());
  }
  ProviderCapabilities capabilities() const override {
    // An object is written whole, and a folder replaced only when empty.
    ProviderCapabilities c;
    c.appends = false;
    c.copyReplacesFilledFolders = false;
    // It looks at what the destination holds before it looks where it is.
    c.knownDeviations["copy a folder onto what holds it"] = vfs::DirectoryNotEmpty;
    return c;
  }

private:
  Bucket bucket_;
  vfs::AbsoluteIRI root_;
};

class S3SaveBackEnd : public SaveBackEnd {
public:
  static std::unique_ptr<SaveBackEnd> make() {
    auto bucket = S3BackEnd::make();
    if (!bucket) return nullptr;
    return std::make_unique<S3SaveBackEnd>(std::move(bucket));
  }
  explicit S3SaveBackEnd(std::unique_ptr<ProviderBackEnd> bucket)
      : bucket_(std::move(bucket)), ops_(bucket_->storage()) {}
  opc::FileSystemOps& ops() override { return ops_; }
  std::u16string folder() const override { return bucket_->root().toString(); }
  SaveCapabilities capabilities() const override {
    // The provider's own save refuses a folder before it copies anything.
    SaveCapabilities c = overStorage();
    c.knownDeviations["target is a folder, with backup"] = EOPNOTSUPP;
    return c;
  }
  bool writeAsAnotherClient(const std::string& name, const std::string& content) override {
    return static_cast<const S3BackEnd&>(*bucket_).putByCurl(name, content);
  }

private:
  std::unique_ptr<ProviderBackEnd> bucket_;
  opc::VirtualFileSystemOps ops_;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Gateway, SaveContract,
                         ::testing::Combine(::testing::Values(SaveBackEndParam{
                                                "S3", &S3SaveBackEnd::make}),
                                            ::testing::ValuesIn(allSavers())),
                         SaveParamName());

INSTANTIATE_TEST_SUITE_P(Gateway, ProviderContract,
                         ::testing::Values(ProviderParam{"S3", &S3BackEnd::make}),
                         ProviderParamName());

} // namespace opcfs_contract
