// SPDX-License-Identifier: Apache-2.0
// The S3 provider's pending file: a save in the store's own terms. What the
// save needs to know of the target comes from one HEAD; the content goes to
// the target's key itself, never to a temporary key; the install is the one
// request that makes the new object (a PUT conditioned on the old version,
// or the completion of an upload after a check of the key), so that a save
// never overwrites a change made since it began. A request whose reply was
// lost is resolved by looking at the store, and no upload the save began
// stays open after it: what cannot be aborted is named in the failure.

#include "s3/pending_file.hpp"

#include "s3/checksum.hpp"
#include "s3/streams.hpp"

#include "common/text_forms.hpp"
#include "base/error_codes.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storage::s3 {

namespace {

using Impl = provider::S3Provider::Impl;
using State = Impl::ObjectState;
using vfs::AbsoluteIRI;
using vfs::Exception;

// A signed request is refused when the two clocks differ by more than this
// (RequestTimeTooSkewed): an upload the save began is not older than the
// save's start, on the server's clock, by more.
constexpr long kMaxClockSkewMinutes = 15;

Exception changed(const Target& t, const char* why) {
  return Exception(vfs::Changed, t.location,
                   std::string(vfs::detail::defaultMessage(vfs::Changed)) + " (" + why + ")");
}

std::string hexOf(const Md5& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// The name of an object in a message (the location has no user information).
std::string shownKey(const Target& t) {
  return "s3://" + t.bucket + "/" + t.object;
}

bool anyBelow(Impl& impl, const Target& t) {
  const Impl::Page page = impl.listPage(t, t.prefix(), false, std::string(), 1);
  return !page.objects.empty() || !page.prefixes.empty();
}

class S3PendingFile final : public provider::PendingFile {
public:
  S3PendingFile(std::shared_ptr<Impl> impl, AbsoluteIRI target, Target t, std::optional<State> old,
                bool versionNamed)
      : impl_(std::move(impl)), target_(std::move(target)), t_(std::move(t)), old_(std::move(old)),
        conditional_(impl_->settings().conditionalWrites || versionNamed),
        versionNamed_(versionNamed), startedAt_(boost::posix_time::second_clock::universal_time() -
                                                boost::posix_time::minutes(kMaxClockSkewMinutes)) {
    // The new object keeps what the old one had but its time: its content
    // type and metadata, the writable flag among them.
    if (old_) {
      State kept = *old_;
      kept.meta.erase(provider::kTimeMeta);
      headers_ = Impl::metadataHeaders(kept, false);
    } else {
      headers_ = {"Content-Type: application/octet-stream"};
    }
    ObjectOutputBuf::Mode mode;
    mode.held = true;
    mode.uploadHeaders = headers_;
    buffer_ = std::make_unique<ObjectOutputBuf>(impl_, t_, old_.has_value(), std::move(mode));
  }

  ~S3PendingFile() override {
    if (installed_) return;
    // The content stream aborts its own upload; a copied one is aborted here.
    if (!copyUploadId_.empty()) impl_->abortUpload(t_, copyUploadId_);
    if (!dropped_ && (buffer_->uploadMayHaveBegun() || buffer_->multipart() || copied_))
      sweepUploads();
  }

  std::streambuf& buffer() override { return *buffer_; }
  const AbsoluteIRI& replaced() const override { return target_; }
  bool replacesFile() const override { return old_.has_value(); }

  // Within the store: an upload of one part copied on the server.
  bool copyFrom(const AbsoluteIRI& source) override {
    const Target from = targetOf(source);
    guarded([&] {
      bool uncertain = false;
      try {
        copyUploadId_ = impl_->beginUpload(t_, headers_, &uncertain);
      } catch (...) {
        copyBeginUncertain_ = uncertain;
        throw;
      }
      try {
        copied_ = true;
        copyTags_ = {impl_->copyPartFrom(from, t_, copyUploadId_, 1)};
      } catch (const Exception& e) {
        if (e.getErrorCode() != vfs::NotFound) throw;
        throw Exception(vfs::NotFound, from.location);
      }
    });
    return true;
  }

  void finish() override {
    if (!copyUploadId_.empty()) return;
    guarded([&] {
      // The rest of an upload goes out now; content that fits one part
      // stays in memory for the install.
      if (buffer_->pubsync() != 0) {
        if (const std::exception_ptr failure = buffer_->writeFailure())
          std::rethrow_exception(failure);
        throw Exception(vfs::IOError, t_.location, "The content could not be written out");
      }
    });
  }

  void keepBackup(const AbsoluteIRI& backup) override {
    const Target b = targetOf(backup);
    if (!old_) throw Exception(vfs::NotFound, t_.location, "There is no old file to back up");
    // The old version is gone: no other backup name can hold it either.
    if (changed_) throw changedSinceStart();
    if (b.root() || anyBelow(*impl_, b))
      throw Exception(vfs::AlreadyExists, b.location, "A folder is in the way of the backup");
    // The old version with its own time, and only that version.
    State kept = *old_;
    Impl::keepServerTime(kept);
    std::vector<std::string> headers = Impl::metadataHeaders(kept, true);
    // The gateway's own spelling of x-amz-copy-source-if-match, which
    // libcurl's signing cannot sort beside x-amz-copy-source.
    if (conditional_ && !old_->etag.empty())
      headers.push_back("x-amz-copy-if-match: " + old_->etag);
    try {
      impl_->copyObject(t_, b, std::move(headers));
    } catch (const Exception&) {
      // A reply lost after the copy was made: the backup is there.
      const std::exception_ptr failure = std::current_exception();
      std::optional<State> now;
      try {
        now = impl_->head(b);
      } catch (...) {
      }
      if (now && !old_->etag.empty() && now->etag == old_->etag) return;
      try {
        std::rethrow_exception(failure);
      } catch (const Exception& e) {
        if (e.getErrorCode() != vfs::Changed) throw;
        changed_ = true;
        throw changedSinceStart(e);
      }
    }
  }

  void install() override {
    if (installed_) return;
    guarded([&] {
      if (!copyUploadId_.empty())
        complete(copyUploadId_, copyTags_);
      else if (buffer_->multipart())
        complete(buffer_->uploadId(), buffer_->partTags());
      else
        putWhole();
    });
  }

  bool installed() const noexcept override { return installed_; }

private:
  // Runs one step; on failure no upload the save began stays open: aborted
  // now, and where the server cannot be reached, named in the failure (and
  // aborted with the provider's next request).
  template <class Work> void guarded(Work&& work) {
    try {
      work();
    } catch (const Exception& e) {
      const std::string left = dropUploads();
      const Exception reported = e.getErrorCode() == vfs::Changed ? changedSinceStart(e) : e;
      throw Exception(reported.getErrorCode(), reported.getLocation(), reported.what() + left);
    } catch (...) {
      dropUploads();
      throw;
    }
  }

  // Aborts what the save began and has not installed; the text naming what
  // stays, or "".
  std::string dropUploads() noexcept {
    if (installed_) return std::string();
    dropped_ = true;
    try {
      std::string left;
      const auto drop = [&](const std::string& id) {
        if (!impl_->abortUpload(t_, id))
          left += " (an unfinished upload of " + shownKey(t_) + " stays on the server, upload id " +
                  id + "; it is aborted with the provider's next request)";
      };
      if (!copyUploadId_.empty()) {
        drop(copyUploadId_);
        copyUploadId_.clear();
        sweepUploads();
      }
      if (buffer_->multipart()) {
        drop(buffer_->uploadId());
        buffer_->releaseUpload();
        sweepUploads();
      } else if (buffer_->uploadMayHaveBegun() || copyBeginUncertain_) {
        if (!sweepUploads())
          left += " (an upload of " + shownKey(t_) +
                  " may have begun on the server and could not be looked for)";
        copyBeginUncertain_ = false;
      }
      return left;
    } catch (...) {
      return std::string();
    }
  }

  // A start of an upload whose reply was lost: the uploads of the key begun
  // since the save began are the save's own; false when they could not be
  // listed.
  bool sweepUploads() noexcept {
    try {
      const std::string since = text::formatUtcTime(startedAt_);
      for (const Impl::Upload& upload : impl_->uploadsOf(t_))
        if (upload.initiated >= since.substr(0, 19)) impl_->abortUpload(t_, upload.id);
      return true;
    } catch (...) {
      return false;
    }
  }

  // The failure of a save whose target no longer holds the version it began
  // from: in the caller's terms when the caller named that version.
  Exception changedSinceStart(const Exception& e) const {
    if (!versionNamed_) return e;
    return Exception(vfs::Changed, t_.location, vfs::detail::kChangedSinceReadText);
  }
  Exception changedSinceStart() const {
    return changedSinceStart(changed(t_, "the old version is gone"));
  }

  // The key must still hold the version the save began from (nothing, for
  // a new key): the gateway takes no condition on a completion.
  void checkStillOld() {
    if (!conditional_) return;
    const std::optional<State> now = impl_->head(t_);
    if (old_ ? !now || now->etag != old_->etag : now.has_value())
      throw changed(t_, "HEAD: entity tag differs");
  }

  void complete(const std::string& id, const std::vector<std::string>& tags) {
    checkStillOld();
    bool uncertain = false;
    try {
      impl_->completeUpload(t_, id, tags, &uncertain);
    } catch (const Exception& e) {
      // A completion sent again (its first reply lost) finds the upload gone.
      if (!uncertain && e.getErrorCode() != vfs::NotFound) throw;
      // The reply was lost: an abort tells whether the upload is still open
      // (it is then gone, and nothing was installed) or was completed.
      const long status = impl_->abortStatus(t_, id);
      if (status == 0) throw;
      forgetUpload();
      if (status != 404) throw;
      impl_->forget(t_);
    }
    forgetUpload();
    installed_ = true;
    // A start of the upload sent twice (its first reply lost) leaves one
    // more upload, begun by this save, whose id was never seen.
    sweepUploads();
  }

  void forgetUpload() noexcept {
    copyUploadId_.clear();
    buffer_->releaseUpload();
  }

  void putWhole() {
    std::vector<std::string> headers = headers_;
    if (conditional_) {
      // Unquoted: the gateway refuses the quoted form.
      if (old_ && !old_->etag.empty())
        headers.push_back("If-Match: " + old_->etag);
      else if (!old_)
        headers.emplace_back("If-None-Match: *");
    }
    bool uncertain = false;
    try {
      impl_->put(t_, buffer_->heldData(), buffer_->heldSize(), std::move(headers), &uncertain);
    } catch (const Exception& e) {
      // A PUT sent again (its first reply lost) fails its own condition.
      if (!uncertain && e.getErrorCode() != vfs::Changed) throw;
      // The reply was lost: stored after all when the key holds this content.
      const std::exception_ptr failure = std::current_exception();
      std::optional<State> now;
      try {
        now = impl_->head(t_);
      } catch (...) {
      }
      if (!now || now->etag != hexOf(md5Of(buffer_->heldData(), buffer_->heldSize())))
        std::rethrow_exception(failure);
      impl_->remember(t_, now->etag);
    }
    installed_ = true;
  }

  std::shared_ptr<Impl> impl_;
  AbsoluteIRI target_;
  Target t_;
  std::optional<State> old_;
  bool conditional_;
  bool versionNamed_;    // the caller named the version it read
  bool changed_ = false; // a backup found the old version gone
  boost::posix_time::ptime startedAt_;
  std::vector<std::string> headers_;
  std::unique_ptr<ObjectOutputBuf> buffer_;
  std::string copyUploadId_;
  std::vector<std::string> copyTags_;
  bool copyBeginUncertain_ = false;
  bool copied_ = false;  // an upload of a copy was begun
  bool dropped_ = false; // what the save began was aborted or named
  bool installed_ = false;
};

} // namespace

namespace {

// A save that names the version its caller read fails, before anything is
// written, when the key holds another one (or none).
void requireVersion(const Target& t, const std::string& expected, const std::optional<State>& old) {
  if (!expected.empty() && (!old || old->etag != expected))
    throw Exception(vfs::Changed, t.location, vfs::detail::kChangedSinceReadText);
}

} // namespace

std::unique_ptr<provider::PendingFile>
makePendingFile(std::shared_ptr<Impl> impl, const AbsoluteIRI& target,
                const provider::PendingFileOptions& options) {
  Target t = targetOf(target);
  if (t.root())
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be written as a file");
  // The version the save replaces is the one it finds here (or the one its
  // caller names); the provider's own queries while it runs change nothing
  // of that.
  std::optional<State> old = impl->head(t);
  requireVersion(t, options.expectedVersion, old);
  if (!old) {
    if (anyBelow(*impl, t))
      throw Exception(vfs::NotSupported, t.location, "A folder cannot be written as a file");
    const Target parent = parentOf(t);
    if (parent.root() ? !impl->bucketExists(parent) : !anyBelow(*impl, parent))
      throw Exception(vfs::NotFound, t.location, "The folder to hold the entry does not exist");
  }
  return std::make_unique<S3PendingFile>(std::move(impl), target, std::move(t), std::move(old),
                                         !options.expectedVersion.empty());
}

} // namespace zorvan::storage::s3
