// SPDX-License-Identifier: Apache-2.0
// Storage systems, providers of the caller's own, storage exceptions, and
// the translation of native failures.

#include "platform/filesystem/filesystem.hpp"
#include "platform/storage/errors.hpp"

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Providers built against an older release return these values.
static_assert(static_cast<std::uint32_t>(provider::EntryKind::File) == 0);
static_assert(static_cast<std::uint32_t>(provider::EntryKind::Folder) == 1);
static_assert(static_cast<std::uint32_t>(provider::EntryKind::None) == 2);
using vfs::AbsoluteIRI;

namespace {

// A provider whose every operation fails with the code the test sets, or,
// with no code set, records the call and succeeds.
class ScriptedProvider : public provider::Provider {
public:
  // A negative value lets the calls succeed. Zero and above is thrown as the error code, because 0
  // is a real code too and cannot mean "no failure".
  int failWith = -1;
  // Names of the calls in the order they arrived. Failing calls are in it as well, since step()
  // records before it throws.
  std::vector<std::string> calls;
  std::string written;

  // The answer is the number behind the enumerator, which is why callers compare it with 0 for a
  // file.
  std::uint32_t exists(const AbsoluteIRI& iri) override {
    step("exists", iri);
    return static_cast<std::uint32_t>(provider::EntryKind::File);
  }
  // The comma operator runs step() first, so a scripted failure leaves before any value is
  // returned.
  bool isWritable(const AbsoluteIRI& iri, bool) override { return step("isWritable", iri), true; }
  void setWritable(const AbsoluteIRI& iri, bool, bool) override { step("setWritable", iri); }
  boost::posix_time::ptime getLastModified(const AbsoluteIRI& iri, bool) override {
    return step("getLastModified", iri), boost::posix_time::ptime();
  }
  void setLastModified(const AbsoluteIRI& iri, bool, const boost::posix_time::ptime&) override {
    step("setLastModified", iri);
  }
  // A fixed size that the tests read back through the file's attributes.
  std::uint64_t getSize(const AbsoluteIRI& iri) override { return step("getSize", iri), 42; }
  void createFolder(const AbsoluteIRI& iri, bool) override { step("createFolder", iri); }
  std::vector<provider::ListItem> list(const AbsoluteIRI& iri, bool) override {
    step("list", iri);
    return {{AbsoluteIRI(iri, u"f"), false}, {AbsoluteIRI(iri, u"d"), true}};
  }
  void remove(const AbsoluteIRI& iri, bool, vfs::FolderRemovalPolicy) override {
    step("remove", iri);
  }
  // The source is ignored, so a scripted failure carries the target's IRI as its location. The
  // same holds for move.
  void copy(const AbsoluteIRI&, const AbsoluteIRI& to, bool, provider::ReplacementPolicy) override {
    step("copy", to);
  }
  void move(const AbsoluteIRI&, const AbsoluteIRI& to, bool, provider::ReplacementPolicy) override {
    step("move", to);
  }
  std::unique_ptr<std::streambuf> openInput(const AbsoluteIRI& iri,
                                            std::ios_base::openmode) override {
    step("openInput", iri);
    return std::make_unique<std::stringbuf>("content", std::ios_base::in);
  }
  std::unique_ptr<std::streambuf> openOutput(const AbsoluteIRI& iri,
                                             std::ios_base::openmode) override {
    // Recorded before the null return, so a test can tell that the provider was reached even
    // though no stream came of it.
    step("openOutput", iri);
    return nullptr; // cannot be opened
  }

private:
  // Every operation passes through here before it does anything else, which lets one field make
  // all of them fail.
  void step(const char* name, const AbsoluteIRI& iri) {
    calls.push_back(name);
    // The cast accepts numbers that have no enumerator, such as 42, so tests can check that
    // unknown codes survive as well.
    if (failWith >= 0) throw vfs::Exception(static_cast<vfs::ErrorCode>(failWith), iri);
  }
};

class StorageSystemTest : public ::testing::Test {
protected:
  // The scheme is registered with a capital letter and used in lower case, so each test here also
  // relies on schemes matching without regard to case. Registration comes before the IRI is built
  // because a scheme has to be served by some system before it parses.
  void SetUp() override {
    provider_ = std::make_shared<ScriptedProvider>();
    storage_.registerProvider(u"Scripted", provider_);
    iri_ = AbsoluteIRI(u"scripted://host/a/b");
  }
  // Shared with the storage system, so a test can change the script or read the calls after
  // registration.
  std::shared_ptr<ScriptedProvider> provider_;
  vfs::StorageSystemReference storage_;
  AbsoluteIRI iri_;
};

// Runs 10 operations with 13 codes each, 130 failures in all, and expects the code and the
// location to come out exactly as the provider threw them.
TEST_F(StorageSystemTest, EveryErrorCodePassesThroughEveryOperation) {
  using Op = std::function<void(const vfs::File&, const vfs::Folder&)>;
  // All entries share one signature, so each ignores the argument it has no use for. The
  // createFolder entry takes its folder by value to get a copy that is not const.
  const std::pair<const char*, Op> ops[] = {
      {"exists", [](const vfs::File& f,
                    const vfs::Folder&) { vfs::exists(f.getIRI(), f.getStorageSystem()); }},
      {"size", [](const vfs::File& f, const vfs::Folder&) { f.getAttributes(); }},
      {"writable", [](const vfs::File& f, const vfs::Folder&) { vfs::isWritable(f); }},
      {"setWritable", [](const vfs::File&, const vfs::Folder& d) { vfs::setWritable(d, false); }},
      {"time", [](const vfs::File& f, const vfs::Folder&) { vfs::getLastModified(f); }},
      {"setTime", [](const vfs::File& f, const vfs::Folder&) { vfs::setLastModified(f, {}); }},
      {"createFolder", [](const vfs::File&, vfs::Folder d) { d.createFolderRecursive(); }},
      {"list", [](const vfs::File&, const vfs::Folder& d) { d.listAllRecursive(u""); }},
      {"remove",
       [](const vfs::File& f, const vfs::Folder&) { vfs::remove(f, vfs::RemoveIfEmpty); }},
      {"input", [](const vfs::File& f, const vfs::Folder&) { vfs::ifstream in(f, std::ios::in); }},
  };
  // File and folder name the same IRI, so one location check fits every operation.
  const vfs::File file(iri_, storage_);
  const vfs::Folder folder(iri_, storage_);
  // Codes 0 to 11 are the ones with a message of their own; 42 stands for a code the library does
  // not know and must not be replaced by another.
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 42}) {
    provider_->failWith = code;
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.first) + " " + std::to_string(code));
      try {
        op.second(file, folder);
        // Reached only if the operation returned. The failure is noted and the loop goes on, so
        // one run reports every combination that misbehaves.
        ADD_FAILURE() << "no exception";
      } catch (const vfs::Exception& e) {
        EXPECT_EQ(static_cast<int>(e.getErrorCode()), code);
        EXPECT_EQ(e.getLocation(), iri_);
      }
    }
  }
  // Choosing between file and folder needs an answer from the provider, so a failed query has to
  // surface instead of yielding a guess.
  provider_->failWith = 4;
  EXPECT_THROW(vfs::makeFileOrFolder(iri_, storage_), vfs::Exception);
}

TEST_F(StorageSystemTest, EntriesReachTheProviderOfTheirScheme) {
  EXPECT_EQ(vfs::exists(iri_, storage_), 0u);
  // which() is the position in the variant: 0 for a file, 1 for a folder.
  EXPECT_EQ(vfs::makeFileOrFolder(iri_, storage_).which(), 0);
  EXPECT_EQ(vfs::File(iri_, storage_).getAttributes().getSize(), 42u);
  const auto listing = vfs::Folder(iri_, storage_).listAll(u"");
  // An assertion that ends the test, because the lines below dereference both entries.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(boost::get<vfs::File>(listing.begin()->getFileOrFolder()).getIRI().toString(),
            u"scripted://host/a/b/f");
  EXPECT_EQ((listing.begin() + 1)->getFileOrFolder().which(), 1);
  // An empty pattern lists everything, while a real pattern is refused with an exception by this
  // system.
  EXPECT_THROW(vfs::Folder(iri_, storage_).listAll(u"*.txt"), vfs::Exception);

  vfs::ifstream in(vfs::File(iri_, storage_), std::ios::in);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "content");
  // A provider that hands out no buffer gives a failed stream.
  vfs::ofstream out(vfs::File(iri_, storage_), std::ios::out);
  EXPECT_TRUE(out.fail());
  // Shows that the stream failed after the provider was asked, not before.
  EXPECT_EQ(provider_->calls.back(), "openOutput");
}

TEST_F(StorageSystemTest, CopyAndMoveStayInsideOneSystemAndNeverOntoThemselves) {
  const vfs::File source(iri_, storage_);
  const vfs::File target(AbsoluteIRI(u"scripted://host/c"), storage_);
  // A second system that shares the same provider object. Only the system differs, so a refusal
  // cannot come from the providers being different, and any call made through either system would
  // show up in the same record.
  vfs::StorageSystemReference other;
  other.registerProvider(u"scripted", provider_);
  // Same IRI as target; the system is the only difference between a permitted copy and a refused
  // one.
  const vfs::File elsewhere(AbsoluteIRI(u"scripted://host/c"), other);

  struct Case {
    const char* name;
    std::function<void()> call;
    vfs::ErrorCode code;
  } cases[] = {
      {"copy across systems", [&] { vfs::copy(source, elsewhere, provider::Replace); },
       vfs::NotSupported},
      {"move across systems", [&] { vfs::move(source, elsewhere, provider::Replace); },
       vfs::NotSupported},
      {"copy onto itself", [&] { vfs::copy(source, vfs::File(iri_, storage_), provider::Replace); },
       vfs::AlreadyExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the emptiness check below speaks for this call alone.
    provider_->calls.clear();
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const vfs::Exception& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
    }
    EXPECT_TRUE(provider_->calls.empty()) << "the provider was asked";
  }
  // The record is empty at this point, so the exact comparison below also proves that neither call
  // sends an extra query to the provider first.
  vfs::copy(source, target, provider::DoNotReplace);
  vfs::move(source, target, provider::Replace);
  EXPECT_EQ(provider_->calls, (std::vector<std::string>{"copy", "move"}));
}

TEST(StorageSystem, ReferencesNameTheirSystem) {
  // Default construction makes a new system, while copying gives another handle to the same one.
  vfs::StorageSystemReference first;
  vfs::StorageSystemReference copy = first;
  vfs::StorageSystemReference second;
  EXPECT_TRUE(copy == first);
  EXPECT_TRUE(copy.isSameSystem(first));
  EXPECT_TRUE(second != first);

  // A provider registered through one copy serves every copy, and no other system.
  auto scripted = std::make_shared<ScriptedProvider>();
  copy.registerProvider(u"OwnScheme", scripted);
  EXPECT_EQ(first.getProvider(u"ownscheme"), scripted);
  EXPECT_EQ(first.getProvider(u"OWNSCHEME"), scripted);
  EXPECT_THROW(second.getProvider(u"ownscheme"), vfs::UnsupportedIRISchemeException);
  // A new system serves the file scheme without any registration.
  EXPECT_NE(second.getProvider(u"file"), nullptr);
  // Once served anywhere the scheme parses everywhere; the system decides who serves it.
  const AbsoluteIRI iri(u"ownscheme:/x");
  EXPECT_THROW(vfs::exists(iri, second), vfs::UnsupportedIRISchemeException);
  EXPECT_EQ(vfs::exists(iri, first), 0u);

  // A scheme must begin with a letter, so this is an IRI error, whereas a null provider is
  // reported as a plain argument error.
  EXPECT_THROW(first.registerProvider(u"1bad", scripted), vfs::InvalidIRIException);
  EXPECT_THROW(first.registerProvider(u"fine", nullptr), std::invalid_argument);
}

TEST(StorageException, MessagesAndLocation) {
  // Collects the texts, so that two codes with the same message would leave fewer than 12 entries.
  std::set<std::string> texts;
  for (int code = 0; code <= 11; ++code) {
    const vfs::Exception e(static_cast<vfs::ErrorCode>(code), AbsoluteIRI());
    EXPECT_GT(std::strlen(e.getMessage()), 0u) << code;
    EXPECT_STREQ(e.what(), e.getMessage());
    EXPECT_TRUE(e.getLocation().empty());
    texts.insert(e.getMessage());
  }
  EXPECT_EQ(texts.size(), 12u) << "two codes share a text";
  // An unknown code gets a text that belongs to none of the known codes, and keeps its location.
  const vfs::Exception unknown(static_cast<vfs::ErrorCode>(42), AbsoluteIRI(u"file:///a"));
  EXPECT_EQ(texts.count(unknown.getMessage()), 0u);
  EXPECT_EQ(unknown.getLocation().toString(), u"file:///a");
  // A text given by the caller takes the place of the one for the code.
  const vfs::Exception custom(vfs::NotFound, AbsoluteIRI(), "Gone");
  EXPECT_STREQ(custom.getMessage(), "Gone");
}

TEST(StorageException, NativeFailuresMapByMeaning) {
  namespace fs = qel::filesystem;
  const AbsoluteIRI where(u"file:///fallback");
  // Both the exception type and the errno decide the result: EINVAL becomes IOError when thrown as
  // fs::InvalidArgument, but InvalidArgument when thrown as fs::SystemError.
  struct Case {
    const char* name;
    std::function<void()> raise;
    vfs::ErrorCode code;
  } cases[] = {
      {"access", [] { throw fs::AccessDenied(u"/x", EACCES); }, vfs::AccessDenied},
      {"missing", [] { throw fs::PathNotFound(u"/x", ENOENT); }, vfs::NotFound},
      {"not a folder", [] { throw fs::NotDirectoryError(u"/x", ENOTDIR); }, vfs::NotFound},
      {"exists", [] { throw fs::FileExistsError(u"/x", EEXIST); }, vfs::AlreadyExists},
      {"not empty", [] { throw fs::DirectoryNotEmpty(u"/x", ENOTEMPTY); }, vfs::DirectoryNotEmpty},
      {"no space", [] { throw fs::SystemError(u"/x", ENOSPC); }, vfs::NoSpace},
      {"quota", [] { throw fs::SystemError(u"/x", EDQUOT); }, vfs::NoSpace},
      {"read-only", [] { throw fs::SystemError(u"/x", EROFS); }, vfs::ReadOnly},
      {"too large", [] { throw fs::SystemError(u"/x", EFBIG); }, vfs::FileTooLarge},
      {"again", [] { throw fs::SystemError(u"/x", EAGAIN); }, vfs::TryAgain},
      {"I/O", [] { throw fs::SystemError(u"/x", EIO); }, vfs::IOError},
      {"no device", [] { throw fs::SystemError(u"/x", ENXIO); }, vfs::NoSuchDevice},
      {"no device node", [] { throw fs::SystemError(u"/x", ENODEV); }, vfs::NoSuchDevice},
      {"not supported", [] { throw fs::SystemError(u"/x", ENOTSUP); }, vfs::NotSupported},
      {"not recoverable", [] { throw fs::SystemError(u"/x", ENOTRECOVERABLE); },
       vfs::NotRecoverable},
      {"other errno", [] { throw fs::SystemError(u"/x", EMLINK); }, vfs::IOError},
      {"link", [] { throw fs::InvalidOperation(u"/x", EOPNOTSUPP); }, vfs::NotSupported},
      {"not permitted", [] { throw fs::AccessDenied(u"/x", EPERM); }, vfs::AccessDenied},
      {"a folder", [] { throw fs::FileIsDirectory(u"/x", EISDIR); }, vfs::NotSupported},
      {"name too long", [] { throw fs::FileNameTooLarge(u"/x", ENAMETOOLONG); }, vfs::IOError},
      // The native layer refuses only what the provider passed it: its own fault.
      {"refused argument", [] { throw fs::InvalidArgument(u"/x", EINVAL); }, vfs::IOError},
      {"unnameable path", [] { throw fs::FileNameConversionFailure(u"/x"); }, vfs::IOError},
      {"system error without errno", [] { throw fs::SystemError(u"/x", 0); }, vfs::IOError},
      {"system refusal of an argument", [] { throw fs::SystemError(u"/x", EINVAL); },
       vfs::InvalidArgument},
      {"busy", [] { throw fs::SystemError(u"/x", EBUSY); }, vfs::TryAgain},
      {"other file system", [] { throw fs::SystemError(u"/x", EXDEV); }, vfs::NotSupported},
      {"not permitted as a system error", [] { throw fs::SystemError(u"/x", EPERM); },
       vfs::AccessDenied},
      {"not a folder as a system error", [] { throw fs::SystemError(u"/x", ENOTDIR); },
       vfs::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      try {
        c.raise();
      } catch (...) {
        // Works on the exception being handled, so it has to be called from inside a catch block.
        // The outer try receives what it throws.
        vfs::detail::rethrowAsStorageException(where);
      }
    } catch (const vfs::Exception& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
      EXPECT_EQ(e.getLocation().toString(), u"file:///x") << "the native path is the location";
    }
  }
  // Anything that is not a native failure passes unchanged.
  try {
    try {
      // The empty location matters: it must stay empty and not be filled in with the fallback.
      throw vfs::Exception(vfs::TryAgain, AbsoluteIRI());
    } catch (...) {
      vfs::detail::rethrowAsStorageException(where);
    }
  } catch (const vfs::Exception& e) {
    EXPECT_EQ(e.getErrorCode(), vfs::TryAgain);
    EXPECT_TRUE(e.getLocation().empty());
  }
  try {
    try {
      // Without a native path there is nothing to build a location from, so the caller's IRI is
      // used.
      throw qel::filesystem::SystemError(u"", EIO);
    } catch (...) {
      vfs::detail::rethrowAsStorageException(where);
    }
  } catch (const vfs::Exception& e) {
    EXPECT_EQ(e.getLocation(), where) << "no native path: the given location";
  }
}

} // namespace
