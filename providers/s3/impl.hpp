// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the S3 provider's working part, shared by the provider and its
// streams (which may outlive it).

#include <zorvan/storage/s3.hpp>

#include "s3/http.hpp"
#include "s3/keys.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvan::storage::provider {

/// The most entries one listing operation takes from a server.
constexpr std::size_t kMaxListedEntries = std::size_t{10} * 1000 * 1000;

/// Metadata the provider keeps in objects (x-amz-meta-*): the time set
/// through it and the writable flag.
inline constexpr const char* kTimeMeta = "opcfs-mtime";
inline constexpr const char* kWritableMeta = "opcfs-writable";

class S3Provider::Impl {
public:
  explicit Impl(const S3Settings& settings);

  /// What a HEAD reports of an object.
  struct ObjectState {
    std::uint64_t size = 0;
    std::string etag; // without quotes
    std::string lastModified;
    std::string contentType;
    std::map<std::string, std::string> meta; // x-amz-meta-* without the prefix
  };

  /// Keeps the object's time in `state`'s metadata (the server's
  /// Last-Modified where none is stored), for a copy that renews it.
  static void keepServerTime(ObjectState& state);
  /// The headers that give an object `state`'s content type and metadata;
  /// with `replace`, on a copy (x-amz-metadata-directive: REPLACE).
  static std::vector<std::string> metadataHeaders(const ObjectState& state, bool replace);

  struct Page {
    std::vector<std::pair<std::string, std::uint64_t>> objects; // key, size
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string nextToken;
  };

  /// Runs a request after sending the aborts that are still owed.
  s3::Response perform(const s3::Request& request);

  /// HEAD of the object; nothing when it is missing. With `remember`, its
  /// tag becomes the one later writes are conditioned on (a read of the
  /// object does that); a mere query leaves the remembered tag alone, so
  /// that it stays the version that was read or written.
  std::optional<ObjectState> head(const s3::Target& t, bool remember = false);
  bool bucketExists(const s3::Target& t);
  /// One page of ListObjectsV2 below `prefix`. Fails (IOError) when the
  /// server lists a key outside `prefix`, or when delimited, one below a
  /// folder of it or a folder that is not one level below `prefix`. With
  /// `bucketMissing`, a bucket that does not exist sets it and gives an
  /// empty page instead of failing (NotFound).
  Page listPage(const s3::Target& t, const std::string& prefix, bool delimited,
                const std::string& token, int maxKeys, bool* bucketMissing = nullptr);
  /// What one listing operation has taken so far, over all its folders.
  struct ListBudget {
    std::size_t entries = 0;
  };
  /// Every page below `prefix`, handed to `take` in order. Fails (IOError)
  /// when a continuation token repeats or the operation's entries pass
  /// kMaxListedEntries: a listing always ends.
  void forEachPage(const s3::Target& t, const std::string& prefix, bool delimited,
                   ListBudget& budget, const std::function<void(Page&)>& take);
  /// Every key below `prefix` (no delimiter), every page, each once.
  std::vector<std::string> allKeys(const s3::Target& t, const std::string& prefix);

  /// 0 file, 1 folder, 2 nothing; `state` gets the object of a file.
  EntryKind kind(const s3::Target& t, std::optional<ObjectState>* state = nullptr);
  struct FolderState {
    bool marker = false;
    bool entries = false;
  };
  FolderState folderState(const s3::Target& t);
  /// What the first page of a delimited listing below `prefix` tells.
  static FolderState folderStateOf(const Page& page, const std::string& prefix);

  /// PUT of a whole object from memory; the new tag. `uncertain`, when
  /// given, is set when the request failed without a reply that says the
  /// server did not store it (no reply at all, or a 5xx).
  std::string put(const s3::Target& t, const char* data, std::size_t size,
                  std::vector<std::string> headers, bool* uncertain = nullptr);
  /// Server-side copy; `headers` may replace the metadata. The new tag.
  std::string copyObject(const s3::Target& from, const s3::Target& to,
                         std::vector<std::string> headers);
  void deleteObject(const s3::Target& t);

  /// Fails (Changed) when the object at `t` is no longer the one whose tag
  /// was last read or written here; with `absentExpected` and no tag known,
  /// when an object has appeared at `t`.
  void checkUnchanged(const s3::Target& t, bool absentExpected = false);
  /// The tag last read or written for the key, if any.
  std::optional<std::string> remembered(const s3::Target& t);
  void remember(const s3::Target& t, const std::string& etag);
  void forget(const s3::Target& t);

  // ---- multipart uploads ----
  /// Starts an upload whose object gets `headers` (metadata, content type);
  /// `uncertain` as for put(), and also set when the server's reply could
  /// not be read: an upload may have begun whose id is not known.
  std::string beginUpload(const s3::Target& t, std::vector<std::string> headers = {},
                          bool* uncertain = nullptr);
  /// An upload in progress (ListMultipartUploads).
  struct Upload {
    std::string id;
    std::string initiated; // ISO 8601, as the server gives it
  };
  /// The uploads in progress for exactly the key of `t` (one page).
  std::vector<Upload> uploadsOf(const s3::Target& t);
  /// The part's tag.
  std::string uploadPart(const s3::Target& t, const std::string& uploadId, int number,
                         const char* data, std::size_t size);
  /// The whole current object as one part (a copy on the server).
  std::string copyPart(const s3::Target& t, const std::string& uploadId, int number);
  /// The whole object `from` as the part `number` of an upload to `t`.
  std::string copyPartFrom(const s3::Target& from, const s3::Target& t, const std::string& uploadId,
                           int number);
  /// Completes the upload; `uncertain` as for put().
  void completeUpload(const s3::Target& t, const std::string& uploadId,
                      const std::vector<std::string>& partTags, bool* uncertain = nullptr);
  /// Aborts; an abort that cannot be sent now is kept and sent later
  /// (false then).
  bool abortUpload(const s3::Target& t, const std::string& uploadId) noexcept;
  /// Sends one abort and tells what the server said: 2xx aborted, 404 no
  /// such upload (it was completed or aborted before), 0 no answer.
  long abortStatus(const s3::Target& t, const std::string& uploadId) noexcept;

  /// The settings without the secret key, which only the connections keep.
  const S3Settings& settings() const noexcept { return settings_; }
  s3::Connections& connections() noexcept { return connections_; }

private:
  void sendOwedAborts() noexcept;
  /// Sends one abort now (not after the owed ones); true once the upload is gone.
  bool sendAbort(const s3::Target& t, const std::string& uploadId) noexcept;
  static std::string keyId(const s3::Target& t) { return t.bucket + "/" + t.object; }

  S3Settings settings_;
  s3::Connections connections_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> tags_;
  std::vector<std::pair<s3::Target, std::string>> owedAborts_;
};

} // namespace zorvan::storage::provider
