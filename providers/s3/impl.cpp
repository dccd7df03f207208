// SPDX-License-Identifier: Apache-2.0
// The S3 requests the provider is made of: HEAD, ListObjectsV2, PUT,
// server-side copy, DELETE and the multipart upload, with the entity tags
// it remembers for its conditional writes.

#include "s3/impl.hpp"
#include "s3/checksum.hpp"
#include "s3/xml.hpp"

#include "common/secrets.hpp"
#include "common/text_forms.hpp"
#include "base/error_codes.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace zorvan::storage::provider {

namespace {

using s3::Request;
using s3::Response;
using s3::Target;
using vfs::Exception;

// Reaching this count drops every remembered tag at once, not the oldest. With 4096 tags held, the
// next non-empty tag passed to remember(), even for a key already in the map, empties it and
// leaves one entry.
constexpr std::size_t kMaxRememberedTags = 4096;
const std::string kMetaPrefix = "x-amz-meta-";
const char* const kStoredOtherContent =
    "The S3 server stored other content than was sent (its ETag is not the content's MD5)";

// A copy may fail after its 200 has been sent: the error is in the body.
void throwOnErrorBody(const Response& r, const char* method, const vfs::AbsoluteIRI& location) {
  if (s3::errorCodeOfReply(r).empty()) return;
  // The reply's own status is a success, so the failure is raised from a copy that carries 500.
  // The reply the caller holds stays as it arrived.
  Response failed = r;
  failed.status = 500;
  s3::throwFailure(failed, method, location);
}

// The connections keep the one copy of the secret key that requests need.
S3Settings withoutSecret(const S3Settings& settings) {
  S3Settings copy = settings;
  // Only the copy is wiped. The caller's settings keep the key, which the constructor still has to
  // hand to connections_.
  secrets::wipe(copy.secretKey);
  return copy;
}

// A failed request whose reply does not say the server left the object
// alone: none arrived, or a server error, after which the write may have
// taken place.
bool outcomeUncertain(const Response& r) {
  // A 503 or a missing reply (status 0) gives true and a 403 gives false. A 200 gives false too,
  // so callers that doubt a success combine this with r.ok() themselves.
  return r.status == 0 || r.status >= 500;
}

// The first match wins. An absent path and an empty element both come back as an empty string, so
// callers treat the two alike, as with a missing upload id or tag.
std::string fieldOf(const s3::XmlFields& fields, const std::string& path) {
  for (const s3::XmlField& f : fields)
    if (f.path == path) return f.text;
  return std::string();
}

} // namespace

void S3Provider::Impl::keepServerTime(ObjectState& state) {
  // A time already stored in the metadata wins over the server's. When Last-Modified does not
  // parse, the state simply gets no time; that is not an error.
  if (state.meta.count(kTimeMeta) != 0) return;
  boost::posix_time::ptime server;
  if (text::parseHttpDate(state.lastModified, server))
    state.meta[kTimeMeta] = text::formatUtcTime(server);
}

std::vector<std::string> S3Provider::Impl::metadataHeaders(const ObjectState& state, bool replace) {
  std::vector<std::string> headers;
  // Without this directive S3 copies the source's metadata and ignores the headers below, so a
  // copy meant to change metadata would keep the old.
  if (replace) headers.emplace_back("x-amz-metadata-directive: REPLACE");
  headers.push_back("Content-Type: " + (state.contentType.empty()
                                            ? std::string("application/octet-stream")
                                            : state.contentType));
  // The names are held without the prefix that head() strips, so it is put back here:
  // "opcfs-mtime" goes out as "x-amz-meta-opcfs-mtime".
  for (const auto& [n, v] : state.meta)
    headers.push_back(kMetaPrefix + n + ": " + v);
  return headers;
}

S3Provider::Impl::Impl(const S3Settings& settings)
    : settings_(withoutSecret(settings)), connections_(settings) {
  // 5 << 20 is 5242880 bytes (5 MiB), the least S3 accepts for any part but the last. A setting of
  // 1 MiB is raised to it, while 8 MiB stays as it is.
  settings_.partSizeBytes = std::max<std::size_t>(settings_.partSizeBytes, std::size_t{5} << 20);
  settings_.readChunkBytes = std::max<std::size_t>(settings_.readChunkBytes, std::size_t{64} << 10);
  // S3 returns at most 1000 keys a page, so 5000 becomes 1000. Zero or a negative number becomes
  // 1, as a page of no entries would make no progress.
  settings_.listPageSize = std::clamp(settings_.listPageSize, 1, 1000);
}

Response S3Provider::Impl::perform(const Request& request) {
  // Owed aborts go out on the calling thread before its own request. They cannot make that request
  // fail, since sendOwedAborts() lets no exception out.
  sendOwedAborts();
  return connections_.perform(request);
}

void S3Provider::Impl::sendOwedAborts() noexcept {
  std::vector<std::pair<Target, std::string>> owed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owedAborts_.empty()) return;
    // Taking the whole list under the lock lets the aborts run without holding mutex_, and a
    // second thread arriving meanwhile finds the list empty instead of sending the same aborts
    // again.
    owed.swap(owedAborts_);
  }
  std::vector<std::pair<Target, std::string>> still;
  for (auto& [t, id] : owed) {
    // A 404 counts as done here too, so an upload that is already gone leaves the list.
    if (sendAbort(t, id)) continue;
    try {
      still.emplace_back(std::move(t), std::move(id));
    } catch (...) {
    }
  }
  if (still.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // The failed ones are appended, not swapped back, because abortUpload() on another thread may
    // have added entries while the lock was free.
    owedAborts_.insert(owedAborts_.end(), still.begin(), still.end());
  } catch (...) {
  }
}

std::optional<S3Provider::Impl::ObjectState> S3Provider::Impl::head(const Target& t,
                                                                    bool rememberTag) {
  Request request;
  request.method = "HEAD";
  request.path = s3::objectPath(t.bucket, t.object);
  const Response r = perform(request);
  // A HEAD reply has no body, so a missing bucket and a missing key look the same here. kind()
  // needs a listing afterwards to tell them apart.
  if (r.is(404)) return std::nullopt;
  if (!r.ok()) s3::throwFailure(r, "HEAD", t.location);
  ObjectState state;
  // An empty or non-numeric length reads as 0; strtoull reports no failure here.
  state.size = std::strtoull(r.header("content-length").c_str(), nullptr, 10);
  state.etag = s3::unquotedEtag(r.header("etag"));
  state.lastModified = r.header("last-modified");
  state.contentType = r.header("content-type");
  // The comparison is case-sensitive, so metadata is found only under lower-case header names.
  for (const auto& [name, value] : r.headers)
    if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0)
      state.meta[name.substr(kMetaPrefix.size())] = value;
  if (rememberTag) remember(t, state.etag);
  return state;
}

bool S3Provider::Impl::bucketExists(const Target& t) {
  Request request;
  request.method = "HEAD";
  request.path = "/" + t.bucket;
  const Response r = perform(request);
  if (r.is(404)) return false;
  if (!r.ok()) s3::throwFailure(r, "HEAD", t.location);
  return true;
}

S3Provider::Impl::Page S3Provider::Impl::listPage(const Target& t, const std::string& prefix,
                                                  bool delimited, const std::string& token,
                                                  int maxKeys, bool* bucketMissing) {
  // Names sorted, as they are signed.
  std::string query;
  if (!token.empty()) query += "continuation-token=" + s3::escapeQuery(token) + "&";
  if (delimited) query += "delimiter=%2F&";
  // With no token, a delimiter, a page size of 2 and the prefix "a", the query reads
  // delimiter=%2F&list-type=2&max-keys=2&prefix=a. A new parameter has to go in at its sorted
  // place.
  query += "list-type=2&max-keys=" + std::to_string(maxKeys);
  if (!prefix.empty()) query += "&prefix=" + s3::escapeQuery(prefix);
  Request request;
  request.path = "/" + t.bucket;
  request.query = query;
  const Response r = perform(request);
  if (bucketMissing && r.is(404) && s3::errorCodeOfReply(r) == "NoSuchBucket") {
    *bucketMissing = true;
    return Page();
  }
  if (!r.ok()) s3::throwFailure(r, "GET", t.location);
  s3::XmlFields fields;
  if (!s3::parseXml(r, fields))
    throw Exception(vfs::IOError, t.location, "The S3 server's listing could not be read");
  Page page;
  std::string key;
  std::uint64_t size = 0;
  // This relies on an element's own entry coming after those of its children: Key and Size are
  // collected first, then Contents closes the object. Resetting both there keeps an object without
  // a Size from taking over the size of the one before it.
  for (const s3::XmlField& f : fields) {
    if (f.path == "ListBucketResult/Contents/Key")
      key = f.text;
    else if (f.path == "ListBucketResult/Contents/Size")
      size = std::strtoull(f.text.c_str(), nullptr, 10);
    else if (f.path == "ListBucketResult/Contents") {
      page.objects.emplace_back(key, size);
      key.clear();
      size = 0;
    } else if (f.path == "ListBucketResult/CommonPrefixes/Prefix")
      page.prefixes.push_back(f.text);
    else if (f.path == "ListBucketResult/IsTruncated")
      page.truncated = f.text == "true";
    else if (f.path == "ListBucketResult/NextContinuationToken")
      page.nextToken = f.text;
  }
  // forEachPage() stops at an empty token, so without this check a cut-off listing would pass for
  // a complete one.
  if (page.truncated && page.nextToken.empty())
    throw Exception(vfs::IOError, t.location, "The S3 server's listing has no continuation");
  // What the server lists must lie below the prefix asked for; a recursive
  // removal deletes what is listed.
  const auto refuse = [&t]() {
    throw Exception(vfs::IOError, t.location, "The S3 server listed a key outside the folder");
  };
  const auto below = [&prefix](const std::string& key) {
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
  };
  // A key equal to the prefix passes, as it is the folder's own marker. In a delimited listing
  // below "a/", the key "a/b" passes but "a/b/c" is refused, since it belongs under the common
  // prefix "a/b/".
  for (const auto& object : page.objects) {
    if (!below(object.first)) refuse();
    if (delimited && object.first.find('/', prefix.size()) != std::string::npos) refuse();
  }
  for (const std::string& folder : page.prefixes) {
    // Below "a/", the folder "a/b/" passes: the first "/" after the prefix is its last character.
    // "a/" itself is refused for adding nothing, and "a/b/c/" because its first "/" after the
    // prefix is at index 3, not 5. A listing without a delimiter may not contain folders at all.
    if (!delimited || !below(folder) || folder.size() <= prefix.size() || folder.back() != '/' ||
        folder.find('/', prefix.size()) != folder.size() - 1)
      refuse();
  }
  return page;
}

void S3Provider::Impl::forEachPage(const Target& t, const std::string& prefix, bool delimited,
                                   ListBudget& budget, const std::function<void(Page&)>& take) {
  std::set<std::string> tokens;
  std::string token;
  do {
    Page page = listPage(t, prefix, delimited, token, settings_.listPageSize);
    // The page is counted before it is handed on, so the one that passes the limit never reaches
    // `take`. The budget belongs to the caller, which can carry it through several calls to bound
    // them together.
    budget.entries += page.objects.size() + page.prefixes.size();
    if (budget.entries > kMaxListedEntries)
      throw Exception(vfs::IOError, t.location,
                      "The S3 server's listing passes " + std::to_string(kMaxListedEntries) +
                          " entries");
    take(page);
    token = page.truncated ? page.nextToken : std::string();
    // All tokens seen are kept, not just the last, so a cycle such as A, B, A is caught as well.
    // By then `take` has already received the page that carried the repeated token.
    if (!token.empty() && !tokens.insert(token).second)
      throw Exception(vfs::IOError, t.location,
                      "The S3 server's listing repeats a continuation token");
  } while (!token.empty());
}

std::vector<std::string> S3Provider::Impl::allKeys(const Target& t, const std::string& prefix) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  ListBudget budget;
  forEachPage(t, prefix, false, budget, [&](Page& page) {
    // insert() copies the key into `seen` before the move takes it from the page, so the order of
    // these two steps matters. The server's order is kept and repeats are dropped.
    for (auto& object : page.objects)
      if (seen.insert(object.first).second) keys.push_back(std::move(object.first));
  });
  return keys;
}

S3Provider::Impl::FolderState S3Provider::Impl::folderState(const Target& t) {
  const std::string prefix = t.prefix();
  // Two entries are enough. The marker key equals the prefix and so sorts before everything below
  // it; a second entry, as in "a/" and "a/x", shows that the folder has content.
  return folderStateOf(listPage(t, prefix, true, std::string(), 2), prefix);
}

S3Provider::Impl::FolderState S3Provider::Impl::folderStateOf(const Page& page,
                                                              const std::string& prefix) {
  FolderState state;
  for (const auto& object : page.objects) {
    if (object.first == prefix)
      state.marker = true;
    else
      state.entries = true;
  }
  // A truncated page means more lies below the prefix, even if this page shows nothing but the
  // marker.
  if (!page.prefixes.empty() || page.truncated) state.entries = true;
  return state;
}

EntryKind S3Provider::Impl::kind(const Target& t, std::optional<ObjectState>* state) {
  // The root has no object key to ask for, so the bucket itself decides.
  if (t.root()) return bucketExists(t) ? EntryKind::Folder : EntryKind::None;
  auto object = head(t);
  // An object wins over a folder of the same name: with "a" and "a/b" both stored, "a" is a file
  // and no listing is made.
  if (object) {
    if (state) *state = std::move(object);
    return EntryKind::File;
  }
  // A key of a bucket that does not exist is not there, as a missing key is.
  bool bucketMissing = false;
  const Page page = listPage(t, t.prefix(), true, std::string(), 2, &bucketMissing);
  if (bucketMissing) return EntryKind::None;
  const FolderState folder = folderStateOf(page, t.prefix());
  return folder.marker || folder.entries ? EntryKind::Folder : EntryKind::None;
}

std::string S3Provider::Impl::put(const Target& t, const char* data, std::size_t size,
                                  std::vector<std::string> headers, bool* uncertain) {
  Request request;
  request.method = "PUT";
  request.path = s3::objectPath(t.bucket, t.object);
  request.headers = std::move(headers);
  // A content type given by the caller is kept; the default only fills the gap.
  if (!s3::hasHeader(request.headers, "content-type"))
    request.headers.emplace_back("Content-Type: application/octet-stream");
  // The server refuses content that does not arrive whole.
  const s3::Md5 digest = s3::md5Of(data, size);
  request.headers.push_back(s3::contentMd5Header(digest));
  request.body = data;
  request.bodySize = size;
  const Response r = perform(request);
  // Set before the throw below, so that a caller catching the exception can already read it.
  if (uncertain) *uncertain = !r.ok() && outcomeUncertain(r);
  if (!r.ok()) s3::throwFailure(r, "PUT", t.location);
  std::string etag = s3::unquotedEtag(r.header("etag"));
  // The server did store something, so the tag remembered from before the PUT no longer describes
  // the object. Keeping it would make the next checkUnchanged() compare against a version that is
  // gone.
  if (s3::etagContradicts(etag, digest)) {
    forget(t);
    throw Exception(vfs::IOError, t.location, kStoredOtherContent);
  }
  remember(t, etag);
  return etag;
}

std::string S3Provider::Impl::copyObject(const Target& from, const Target& to,
                                         std::vector<std::string> headers) {
  Request request;
  request.method = "PUT";
  request.path = s3::objectPath(to.bucket, to.object);
  request.headers = std::move(headers);
  request.headers.push_back("x-amz-copy-source: " + s3::copySource(from.bucket, from.object));
  const Response r = perform(request);
  // A 404 on a copy is reported against the source, as that is the object the server has to find;
  // other failures name the destination.
  if (r.is(404)) s3::throwFailure(r, "PUT (copy)", from.location);
  if (!r.ok()) s3::throwFailure(r, "PUT (copy)", to.location);
  throwOnErrorBody(r, "PUT (copy)", to.location);
  s3::XmlFields fields;
  std::string etag;
  if (s3::parseXml(r, fields)) etag = s3::unquotedEtag(fieldOf(fields, "CopyObjectResult/ETag"));
  // The copy has succeeded even if its reply gives no readable tag, so the HEAD fetches and
  // remembers it. If the object is gone again by then, the result is an empty tag.
  if (etag.empty()) {
    const auto state = head(to, true);
    return state ? state->etag : std::string();
  }
  remember(to, etag);
  return etag;
}

void S3Provider::Impl::deleteObject(const Target& t) {
  Request request;
  request.method = "DELETE";
  request.path = s3::objectPath(t.bucket, t.object);
  const Response r = perform(request);
  // Deleting what is not there counts as success, so a repeated delete does not fail. On any other
  // failure the remembered tag stays, because forget() is not reached.
  if (!r.ok() && !r.is(404)) s3::throwFailure(r, "DELETE", t.location);
  forget(t);
}

void S3Provider::Impl::checkUnchanged(const Target& t, bool absentExpected) {
  if (!settings_.conditionalWrites) return;
  const auto expected = remembered(t);
  // With no tag known there is nothing to compare, unless the caller expects the key to be free.
  if (!expected && !absentExpected) return;
  // The tag found here must not be remembered: it would replace the version last read or written,
  // and a second attempt would then accept the other writer's object.
  const auto now = head(t, false);
  // With tag "a" expected, a present "a" passes, while "b" or a missing object is Changed. With no
  // tag expected, any object present is Changed.
  if (expected ? !now || now->etag != *expected : now.has_value())
    throw Exception(vfs::Changed, t.location,
                    std::string(vfs::detail::defaultMessage(vfs::Changed)) +
                        " (HEAD: entity tag differs)");
}

std::optional<std::string> S3Provider::Impl::remembered(const Target& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tags_.find(keyId(t));
  if (it == tags_.end()) return std::nullopt;
  // Returned as a copy, since another thread may erase the entry once the lock is released.
  return it->second;
}

void S3Provider::Impl::remember(const Target& t, const std::string& etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty tag means the current version is unknown, so the older tag has to go rather than
  // stand for it.
  if (etag.empty()) {
    tags_.erase(keyId(t));
    return;
  }
  // A bound on what a long-lived provider keeps: forgetting a tag only
  // makes the next write unconditional.
  if (tags_.size() >= kMaxRememberedTags) tags_.clear();
  tags_[keyId(t)] = etag;
}

void S3Provider::Impl::forget(const Target& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  tags_.erase(keyId(t));
}

std::string S3Provider::Impl::beginUpload(const Target& t, std::vector<std::string> headers,
                                          bool* uncertain) {
  Request request;
  request.method = "POST";
  request.path = s3::objectPath(t.bucket, t.object);
  request.query = "uploads=";
  request.headers = std::move(headers);
  const Response r = perform(request);
  // True even for a success until the id has been read: an upload may then exist that nobody can
  // abort by id. It is cleared only once the id is in hand.
  if (uncertain) *uncertain = r.ok() || outcomeUncertain(r);
  if (!r.ok()) s3::throwFailure(r, "POST (upload)", t.location);
  s3::XmlFields fields;
  std::string id;
  if (s3::parseXml(r, fields)) id = fieldOf(fields, "InitiateMultipartUploadResult/UploadId");
  if (id.empty())
    throw Exception(vfs::IOError, t.location, "The S3 server did not start the upload");
  if (uncertain) *uncertain = false;
  return id;
}

std::vector<S3Provider::Impl::Upload> S3Provider::Impl::uploadsOf(const Target& t) {
  Request request;
  request.path = "/" + t.bucket;
  // Names sorted, as they are signed.
  request.query = "prefix=" + s3::escapeQuery(t.object) + "&uploads=";
  const Response r = perform(request);
  if (!r.ok()) s3::throwFailure(r, "GET (uploads)", t.location);
  s3::XmlFields fields;
  if (!s3::parseXml(r, fields))
    throw Exception(vfs::IOError, t.location, "The S3 server's list of uploads could not be read");
  std::vector<Upload> uploads;
  Upload upload;
  std::string key;
  // As in listPage(), the children come before their Upload element, which closes the entry. The
  // reset there keeps one upload's id or key from passing to the next.
  for (const s3::XmlField& f : fields) {
    if (f.path == "ListMultipartUploadsResult/Upload/Key")
      key = f.text;
    else if (f.path == "ListMultipartUploadsResult/Upload/UploadId")
      upload.id = f.text;
    else if (f.path == "ListMultipartUploadsResult/Upload/Initiated")
      upload.initiated = f.text;
    else if (f.path == "ListMultipartUploadsResult/Upload") {
      // The prefix also matches longer keys.
      if (key == t.object && !upload.id.empty()) uploads.push_back(upload);
      upload = Upload();
      key.clear();
    }
  }
  return uploads;
}

std::string S3Provider::Impl::uploadPart(const Target& t, const std::string& uploadId, int number,
                                         const char* data, std::size_t size) {
  Request request;
  request.method = "PUT";
  request.path = s3::objectPath(t.bucket, t.object);
  request.query = "partNumber=" + std::to_string(number) + "&uploadId=" + s3::escapeQuery(uploadId);
  const s3::Md5 digest = s3::md5Of(data, size);
  request.headers.push_back(s3::contentMd5Header(digest));
  request.body = data;
  request.bodySize = size;
  const Response r = perform(request);
  if (!r.ok()) s3::throwFailure(r, "PUT (part)", t.location);
  std::string etag = s3::unquotedEtag(r.header("etag"));
  if (s3::etagContradicts(etag, digest))
    throw Exception(vfs::IOError, t.location, kStoredOtherContent);
  // The tag goes back to the caller for completeUpload() and is not remembered, because it
  // describes a part and not the object at the key.
  return etag;
}

std::string S3Provider::Impl::copyPart(const Target& t, const std::string& uploadId, int number) {
  // Source and destination may be the same key, as the parts of an upload stay apart from the
  // current object until the upload is completed.
  return copyPartFrom(t, t, uploadId, number);
}

std::string S3Provider::Impl::copyPartFrom(const Target& from, const Target& t,
                                           const std::string& uploadId, int number) {
  Request request;
  request.method = "PUT";
  request.path = s3::objectPath(t.bucket, t.object);
  request.query = "partNumber=" + std::to_string(number) + "&uploadId=" + s3::escapeQuery(uploadId);
  request.headers = {"x-amz-copy-source: " + s3::copySource(from.bucket, from.object)};
  const Response r = perform(request);
  if (!r.ok()) s3::throwFailure(r, "PUT (part copy)", t.location);
  throwOnErrorBody(r, "PUT (part copy)", t.location);
  s3::XmlFields fields;
  // A reply that cannot be read, or has no tag, gives an empty tag rather than an exception.
  if (s3::parseXml(r, fields)) return s3::unquotedEtag(fieldOf(fields, "CopyPartResult/ETag"));
  return std::string();
}

void S3Provider::Impl::completeUpload(const Target& t, const std::string& uploadId,
                                      const std::vector<std::string>& partTags, bool* uncertain) {
  std::string body = "<CompleteMultipartUpload>";
  // Part numbers come from the position: partTags[0] is part 1, partTags[1] part 2. The tags must
  // therefore be in part order without gaps, and the parts must have been uploaded under those
  // numbers. The quotes that unquotedEtag() removed are put back.
  for (std::size_t i = 0; i < partTags.size(); ++i)
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
            text::escapeXml(partTags[i]) + "\"</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  Request request;
  request.method = "POST";
  request.path = s3::objectPath(t.bucket, t.object);
  request.query = "uploadId=" + s3::escapeQuery(uploadId);
  request.body = body.data();
  request.bodySize = body.size();
  const Response r = perform(request);
  // An error in the body of a 200 may come after the object was made.
  if (uncertain) *uncertain = r.ok() || outcomeUncertain(r);
  if (!r.ok()) s3::throwFailure(r, "POST (complete)", t.location);
  throwOnErrorBody(r, "POST (complete)", t.location);
  if (uncertain) *uncertain = false;
  // Some gateways answer without the new tag; the HEAD has it. The object
  // is complete whatever the HEAD says: a failed one only leaves the next
  // write unconditional.
  try {
    head(t, true);
  } catch (const Exception&) {
    // The old tag belongs to the object this upload has replaced; left in place, it would make the
    // next checkUnchanged() fail with Changed.
    forget(t);
  }
}

long S3Provider::Impl::abortStatus(const Target& t, const std::string& uploadId) noexcept {
  try {
    Request request;
    request.method = "DELETE";
    request.path = s3::objectPath(t.bucket, t.object);
    request.query = "uploadId=" + s3::escapeQuery(uploadId);
    // This goes straight to the connections, because perform() would first send the owed aborts,
    // and those come back through here.
    const Response r = connections_.perform(request);
    if (r.ok()) return 200;
    // 0 also stands for replies such as 403 or 503, so abortUpload() keeps those aborts to be
    // tried again.
    return r.is(404) ? 404 : 0;
  } catch (...) {
    return 0;
  }
}

bool S3Provider::Impl::sendAbort(const Target& t, const std::string& uploadId) noexcept {
  return abortStatus(t, uploadId) != 0; // 404: the upload is gone already
}

bool S3Provider::Impl::abortUpload(const Target& t, const std::string& uploadId) noexcept {
  if (sendAbort(t, uploadId)) return true;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry lives only in memory and goes out ahead of the next request made through
    // perform().
    owedAborts_.emplace_back(t, uploadId);
  } catch (...) {
  }
  return false;
}

} // namespace zorvan::storage::provider
