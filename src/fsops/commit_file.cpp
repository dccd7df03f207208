// SPDX-License-Identifier: Apache-2.0
// The save object: a thin owner of one save in progress (fsops/commit.cpp),
// with the library's two ways of reporting a failure.

#include <opc/commit_file.hpp>

#include "fsops/commit.hpp"

#include <utility>

namespace opc {

namespace {

namespace errc = boost::system::errc;

// A stream without a buffer: every write sets badbit.
class NullStream final : public std::ostream {
public:
  NullStream() : std::ostream(nullptr) {}
};

} // namespace

class CommitFile::Impl {
public:
  // target_ is declared before save_ and so is initialised first; openCommit must be given the
  // member, because the parameter has already been moved from. Swapping the two fields would hand
  // it a string not yet constructed.
  Impl(FileSystemOps& ops, std::u16string target, const CommitOptions& options)
      : target_(std::move(target)), save_(detail::openCommit(ops, target_, options)) {}
  // A save that could not start: it keeps why, for commit() to say again.
  Impl(std::u16string target, std::string message, boost::system::error_code code)
      : target_(std::move(target)), message_(std::move(message)), code_(code) {}

  const std::u16string& target() const noexcept { return target_; }

  std::ostream& stream() { return save_ ? save_->stream() : none_; }

  void commit() {
    // An empty save_ has two meanings, told apart by code_: a failed code is the stored reason the
    // save never started, a clear one means an earlier commit() or discard() used it up.
    if (!save_) {
      if (code_.failed()) throw Exception(message_, code_);
      throw Exception("The save was already committed or discarded",
                      errc::make_error_code(errc::invalid_argument));
    }
    // Once only, whatever the outcome: a failed save is discarded.
    const std::unique_ptr<detail::OpenCommit> save = std::move(save_);
    // save_ is already empty here, so when this throws, the local pointer destroys the save and a
    // second commit() gets the "already committed" error instead of running it again.
    save->commit();
  }

  void discard() noexcept {
    save_.reset();
    // Without this, commit() after discard() on a save that never started would still report the
    // old start failure.
    code_.clear();
  }

private:
  std::u16string target_;
  std::unique_ptr<detail::OpenCommit> save_;
  std::string message_;
  boost::system::error_code code_;
  NullStream none_;
};

CommitFile::CommitFile(FileSystemOps& ops, std::u16string target, const CommitOptions& options) {
  try {
    impl_ = std::make_unique<Impl>(ops, std::move(target), options);
  } catch (const Exception& e) {
    throw Exception(std::string("CommitFile failed: ") + e.what(), e.code());
  }
}

CommitFile::CommitFile(FileSystemOps& ops, std::u16string target, const CommitOptions& options,
                       boost::system::error_code& ec) {
  ec.clear();
  try {
    // Copies target, where the throwing constructor moves it: the handler below still needs the
    // string to build the failed state.
    impl_ = std::make_unique<Impl>(ops, target, options);
  } catch (const Exception& e) {
    ec = e.code();
    impl_ = std::make_unique<Impl>(std::move(target), e.what(), e.code());
  }
}

CommitFile::~CommitFile() = default;
CommitFile::CommitFile(CommitFile&& other) noexcept = default;
// Assigning over an object that still holds an uncommitted save destroys that save, which discards
// it.
CommitFile& CommitFile::operator=(CommitFile&& other) noexcept = default;

const std::u16string& CommitFile::target() const noexcept {
  static const std::u16string kNone;
  return impl_ ? impl_->target() : kNone;
}

std::ostream& CommitFile::stream() {
  // One stream per thread, since callers receive a mutable reference and could otherwise change
  // its state under each other.
  static thread_local NullStream moved;
  if (!impl_) {
    moved.setstate(std::ios_base::badbit);
    return moved;
  }
  return impl_->stream();
}

void CommitFile::commit() {
  try {
    if (!impl_)
      throw Exception("The save was moved away", errc::make_error_code(errc::invalid_argument));
    impl_->commit();
  } catch (const Exception& e) {
    throw Exception(std::string("commit failed: ") + e.what(), e.code());
  }
}

void CommitFile::commit(boost::system::error_code& ec) {
  ec.clear();
  try {
    if (!impl_)
      throw Exception("The save was moved away", errc::make_error_code(errc::invalid_argument));
    impl_->commit();
  } catch (const Exception& e) {
    // Only the code survives in this flavour; the message is dropped.
    ec = e.code();
  }
}

void CommitFile::discard() noexcept {
  if (impl_) impl_->discard();
}

} // namespace opc
