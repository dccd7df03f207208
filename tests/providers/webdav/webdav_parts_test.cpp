// SPDX-License-Identifier: Apache-2.0
// Parts of the WebDAV provider that need no server: IRIs to URLs, hrefs of
// replies back to paths, HTTP statuses to storage codes, 207 replies.

#include "common/text_forms.hpp"
#include "webdav/http.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"
#include "base/iri_syntax.hpp"

#include <zorvan/storage/webdav.hpp>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

namespace {

namespace vfs = zorvan::storage::vfs;
namespace webdav = zorvan::storage::webdav;
namespace provider = zorvan::storage::provider;

// Calls the provider's conversion functions directly and compares their results with tables of
// expected values. IRIs go through targetOf to a Target, which also serves as the base for
// hrefPath, so both directions can be checked against the same path spelling. Failures go through
// throwFailure and are caught again to read their code, message and location. The multistatus
// tests use readAll, which drives a reader piece by piece and reports whether the whole reply was
// accepted. The suite setup has to run before http IRIs are built; beyond it the tests share no
// state.
class WebDavPartsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Makes "http" and "https" known schemes of the process.
    vfs::StorageSystemReference storage;
    // The storage reference ends with this function. What the tests rely on is the scheme
    // registration, which outlasts it.
    provider::registerWebDav(storage, provider::WebDavSettings());
  }
};

TEST_F(WebDavPartsTest, TargetsDropUserInformationFromWireAndMessages) {
  const webdav::Target t =
      webdav::targetOf(vfs::AbsoluteIRI(u"http://bob:pw@Example.org:8080/a%20b/%C3%BC/"));
  // The host is lower-cased and the trailing slash dropped, while the name stays escaped as UTF-8
  // bytes. collectionUrl adds the slash again for requests that address the folder.
  EXPECT_EQ(t.url, "http://example.org:8080/a%20b/%C3%BC");
  EXPECT_EQ(webdav::collectionUrl(t), "http://example.org:8080/a%20b/%C3%BC/");
  // Unlike url, location keeps the trailing slash and holds the decoded ü; %20 stays escaped in
  // both.
  EXPECT_EQ(t.location.toString(), u"http://example.org:8080/a%20b/\u00fc/");
  EXPECT_EQ(t.path, u"/a%20b/\u00fc");
  // Of the fields checked here, this is the only one that still holds bob:pw. Text for requests or
  // messages must therefore come from url or location.
  EXPECT_EQ(t.authority, u"bob:pw@example.org:8080");
}

TEST_F(WebDavPartsTest, IRIsThatNameNoResourceAreRefusedWithoutTheirUserInformation) {
  // Two IRIs lack a host, one has a query and one a fragment. Only the second and fourth carry a
  // password, so they are the ones that put the check in the handler to work.
  for (const char16_t* text :
       {u"http:///no/host", u"http://u:pw@h/a?query", u"http://h/a#part", u"https://user:pw@/x"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    try {
      // The IRI is constructed inside the try as well, so a refusal by its constructor counts just
      // like one by targetOf.
      webdav::targetOf(vfs::AbsoluteIRI(text));
      ADD_FAILURE() << "accepted";
    } catch (const vfs::InvalidIRIException& e) {
      EXPECT_EQ(e.getInvalidIRIString().find(u"pw"), std::u16string::npos);
    }
  }
}

TEST_F(WebDavPartsTest, HrefsAreNormalised) {
  const webdav::Target base = webdav::targetOf(vfs::AbsoluteIRI(u"http://u@h:81/dav/a%20b"));
  struct Case {
    const char* href;
    std::u16string path;
  };
  // A trailing slash goes, except for the root itself. Escapes are decoded where the character may
  // stand as it is in a path; the others stay, with upper-case hex digits. In 50%2541, decoding
  // %25 would leave 50%41, which then reads as 50A, another name. The host of a full URL is not
  // compared with the base, and "child" is appended to the base path although that has no trailing
  // slash.
  const Case cases[] = {
      {"/dav/a%20b/c.txt", u"/dav/a%20b/c.txt"},
      {"/dav/a%20b/", u"/dav/a%20b"},
      {"/dav/a%20b/c%2etxt", u"/dav/a%20b/c.txt"}, // unreserved escapes decoded
      {"/dav/a%20b/%7euser/", u"/dav/a%20b/~user"},
      {"/dav/a%20b/x%2fy", u"/dav/a%20b/x%2Fy"}, // escape case
      {"/dav/a b/c", u"/dav/a%20b/c"},           // servers that do not escape
      {"/dav/a%20b/%c3%bc", u"/dav/a%20b/\u00fc"},
      {"/dav/a%20b/\xc3\xbc", u"/dav/a%20b/\u00fc"}, // raw UTF-8
      {"http://h:81/dav/a%20b/x/", u"/dav/a%20b/x"}, // full URLs
      {"HTTPS://elsewhere/dav/a%20b/y", u"/dav/a%20b/y"},
      {"/dav/a%20b/./z/../w", u"/dav/a%20b/w"},
      {"/dav/a%20b/Re%3a%20x", u"/dav/a%20b/Re:%20x"}, // reserved escapes decoded too
      {"/dav/a%20b/Re:%20x", u"/dav/a%20b/Re:%20x"},
      {"/dav/a%20b/a%40b%2Cc", u"/dav/a%20b/a@b,c"},
      {"/dav/a%20b/50%2541", u"/dav/a%20b/50%2541"}, // a percent stays one
      {"/dav/a%20b/C%23%20n", u"/dav/a%20b/C%23%20n"},
      {"/dav/a%20b/what%3f", u"/dav/a%20b/what%3F"},
      {"child", u"/dav/a%20b/child"}, // relative to the folder
      {"/", u"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    const auto path = webdav::hrefPath(c.href, base);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.path);
  }
}

TEST_F(WebDavPartsTest, HrefsWithAnEmptySegmentNameNothing) {
  const webdav::Target base = webdav::targetOf(vfs::AbsoluteIRI(u"http://h/dav/a%20b"));
  // A doubled slash is not collapsed, be it at the end, in the middle or within a full URL. The
  // result is empty, so the caller has to handle an href without a path.
  for (const char* href : {"/dav/a%20b//", "/dav//a%20b", "http://h/dav/a%20b//x"}) {
    SCOPED_TRACE(href);
    EXPECT_FALSE(webdav::hrefPath(href, base).has_value());
  }
}

TEST_F(WebDavPartsTest, TargetsAndHrefsShareOneSpelling) {
  // However an IRI spells a name, its path is the one the hrefs give.
  const webdav::Target a = webdav::targetOf(vfs::AbsoluteIRI(u"http://h/d/Re%3A%20x%7e"));
  const webdav::Target b = webdav::targetOf(vfs::AbsoluteIRI(u"http://h/d/Re:%20x~"));
  EXPECT_EQ(a.path, b.path);
  // The url is built from the normalised spelling too: %3A becomes a colon and %7e a tilde, while
  // %20 stays.
  EXPECT_EQ(a.url, "http://h/d/Re:%20x~");
  // An href without a path turns into an empty string here, which fails the comparison instead of
  // reading an empty optional.
  EXPECT_EQ(webdav::hrefPath("/d/Re%3a%20x%7E", a).value_or(u""), a.path);
}

TEST_F(WebDavPartsTest, OriginsOfUrlsAndSettings) {
  struct Case {
    const char* text;
    bool pathAllowed;
    bool ok;
    const char* scheme;
    const char* host;
    long port;
  };
  // A missing port becomes the scheme's default, 443 or 80, and an IPv6 host keeps its brackets.
  // User information, a scheme other than the two, a port that is no number and a missing scheme
  // are each refused.
  const Case cases[] = {
      {"http://H.example:8080/x", true, true, "http", "h.example", 8080},
      {"HTTPS://h", false, true, "https", "h", 443},
      {"http://h/", false, true, "http", "h", 80},
      {"http://[::1]:81/a", true, true, "http", "[::1]", 81},
      {"http://h/a", false, false, "", "", 0},
      {"http://u@h", false, false, "", "", 0},
      {"ftp://h", false, false, "", "", 0},
      {"http://h:x", false, false, "", "", 0},
      {"h:80", false, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    webdav::Origin origin;
    ASSERT_EQ(webdav::parseOrigin(c.text, c.pathAllowed, origin), c.ok);
    // For refused texts the remaining columns are only fillers, and the contents of origin are not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(origin.scheme, c.scheme);
    EXPECT_EQ(origin.host, c.host);
    EXPECT_EQ(origin.port, c.port);
  }
}

TEST_F(WebDavPartsTest, StatusesMapOntoStorageCodes) {
  struct Case {
    long status;
    vfs::ErrorCode code;
  };
  // A WebDAV server answers 409 when the parent collection is missing, hence NotFound. 301 counts
  // as a failure like any other unexpected status.
  const Case cases[] = {
      {401, vfs::AccessDenied}, {403, vfs::AccessDenied}, {404, vfs::NotFound},
      {409, vfs::NotFound},     {410, vfs::NotFound},     {412, vfs::AlreadyExists},
      {413, vfs::FileTooLarge}, {423, vfs::TryAgain},     {507, vfs::NoSpace},
      {500, vfs::IOError},      {503, vfs::IOError},      {405, vfs::NotSupported},
      {400, vfs::IOError},      {301, vfs::IOError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(webdav::errorCodeOfStatus(c.status), c.code);
  }
}

TEST_F(WebDavPartsTest, FailureMessagesNameMethodAndStatusOnly) {
  const vfs::AbsoluteIRI iri(u"http://bob:secret@h/a");
  try {
    // The response holds the libcurl result, the HTTP status and an errno, in that order. A
    // transport of 0 means that a reply arrived, so the status decides the code.
    webdav::throwFailure(webdav::Response{0, 507, 0}, "PUT", vfs::detail::withoutUserInfo(iri));
    FAIL() << "nothing thrown";
  } catch (const vfs::Exception& e) {
    EXPECT_EQ(e.getErrorCode(), vfs::NoSpace);
    EXPECT_STREQ(e.getMessage(), "No space left on storage (PUT: HTTP 507)");
    EXPECT_EQ(e.getLocation().toString(), u"http://h/a");
  }
}

TEST_F(WebDavPartsTest, FailuresWithoutAReplyKeepTheirCause) {
  struct Case {
    webdav::Response response;
    vfs::ErrorCode code;
    const char* detail; // nullptr: libcurl's own reason
  };
  // Without a usable reply the errno comes first: ENOSPC gives NoSpace for reading as well as
  // writing. The status 207 in the last two rows must not make the exchange look successful, since
  // the body was not taken in.
  const Case cases[] = {
      {{CURLE_OPERATION_TIMEDOUT, 0, 0}, vfs::TryAgain, nullptr},
      {{CURLE_COULDNT_CONNECT, 0, 0}, vfs::IOError, nullptr},
      {{CURLE_READ_ERROR, 0, ENOSPC}, vfs::NoSpace, nullptr}, // the upload's spool file
      {{CURLE_WRITE_ERROR, 207, ENOSPC}, vfs::NoSpace, "reply could not be taken in"},
      {{CURLE_WRITE_ERROR, 207, 0}, vfs::IOError, "reply could not be taken in"},
  };
  for (const Case& c : cases) {
    // Asking libcurl for its text at run time keeps the test independent of the wording of the
    // installed library.
    const std::string detail =
        c.detail ? c.detail : curl_easy_strerror(static_cast<CURLcode>(c.response.transport));
    SCOPED_TRACE(detail);
    try {
      webdav::throwFailure(c.response, "GET", vfs::AbsoluteIRI(u"http://h/a"));
      ADD_FAILURE() << "nothing thrown";
    } catch (const vfs::Exception& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
      // The first part of the message comes from a plain exception with the same code, so only the
      // added method and cause are spelled out here.
      EXPECT_EQ(std::string(e.getMessage()),
                std::string(vfs::Exception(c.code, vfs::AbsoluteIRI()).getMessage()) +
                    " (GET: " + detail + ")");
    }
  }
}

TEST(ProviderTextForms, StoredTimesReadBackAndRefuseWhatIsNoTime) {
  namespace text = zorvan::storage::text;
  using boost::posix_time::ptime;
  using boost::posix_time::time_from_string;
  const ptime t = time_from_string("2024-02-29 23:59:58.123456");
  EXPECT_EQ(text::formatUtcTime(t), "2024-02-29T23:59:58.123456Z");
  struct Case {
    const char* text;
    bool ok;
    ptime time;
    // Index just past the Z: 19 characters of date and time, a dot, six digits and the Z make 27.
    std::size_t end;
  };
  // Text after the Z is left to the caller, as with the quoted tag. A seventh fraction digit is
  // cut off, not rounded: .1234567 reads as .123456. A missing Z and a 29 February outside a leap
  // year are refused.
  const Case cases[] = {
      {"2024-02-29T23:59:58.123456Z", true, t, 27},
      {"2024-02-29T23:59:58.123456Z \"etag\"", true, t, 27},
      {"2024-02-29T23:59:58.5Z", true, time_from_string("2024-02-29 23:59:58.5"), 22},
      {"2024-02-29T23:59:58.1234567Z", true, t, 28},
      {"2024-02-29T23:59:58Z", true, time_from_string("2024-02-29 23:59:58"), 20},
      {"2023-02-29T00:00:00Z", false, ptime(), 0},
      {"2024-02-29T23:59:58", false, ptime(), 0},
      {"yesterday", false, ptime(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ptime read;
    std::size_t end = 0;
    ASSERT_EQ(text::parseUtcTime(c.text, read, end), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(read, c.time);
    EXPECT_EQ(end, c.end);
  }
}

std::vector<webdav::ResourceState> readAll(const std::string& xml, bool& ok) {
  webdav::MultiStatusReader reader(zorvan::storage::provider::ReplyLimits().maxXmlDepth);
  // Fed in small pieces, as replies arrive.
  ok = true;
  // Pieces of seven bytes split tags, entities and numbers across calls, so the reader must carry
  // its state from one write to the next. The first refused write ends the loop.
  for (std::size_t i = 0; i < xml.size() && ok; i += 7)
    ok = reader.write(xml.data() + i, std::min<std::size_t>(7, xml.size() - i));
  // finish is called only if each write was accepted. For an empty text the loop never runs, so
  // the verdict is that of finish alone.
  ok = ok && reader.finish();
  return reader.responses();
}

TEST_F(WebDavPartsTest, MultiStatusKeepsPropertiesOfSuccessfulPropstats) {
  // The prefix x instead of the usual D shows that elements are matched by namespace, not by
  // prefix.
  const std::string xml =
      "<?xml version=\"1.0\"?><x:multistatus xmlns:x=\"DAV:\" xmlns:o=\"urn:opcfs:storage:webdav\">"
      "<x:response><x:href>/d/</x:href><x:propstat><x:prop><x:resourcetype><x:collection/>"
      "</x:resourcetype><o:writable>false</o:writable></x:prop><x:status>HTTP/1.1 200 OK</x:status>"
      "</x:propstat><x:propstat><x:prop><x:getcontentlength/><o:lastmodified/></x:prop>"
      "<x:status>HTTP/1.1 404 Not Found</x:status></x:propstat></x:response>"
      "<x:response><x:href>/d/f&amp;g</x:href><x:propstat><x:prop><x:resourcetype/>"
      "<x:getcontentlength>12345678901</x:getcontentlength><x:getetag>W/\"e\"</x:getetag>"
      "<o:lastmodified>2001-02-03T04:05:06Z</o:lastmodified></x:prop>"
      "<x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>"
      "<x:response><x:href>/d/locked</x:href><x:status>HTTP/1.1 423 Locked</x:status></x:response>"
      "<x:response><x:href>/d/denied</x:href><x:propstat><x:prop><o:writable/></x:prop>"
      "<x:status>HTTP/1.1 403 Forbidden</x:status></x:propstat></x:response>"
      "</x:multistatus>";
  bool ok = false;
  const auto entries = readAll(xml, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].href, "/d/");
  EXPECT_TRUE(entries[0].collection);
  EXPECT_EQ(entries[0].ownWritable.value_or(""), "false");
  // The empty getcontentlength stands in the propstat with status 404, so it must not appear as a
  // length.
  EXPECT_FALSE(entries[0].contentLength.has_value());
  EXPECT_EQ(entries[0].failedStatus, 0) << "a missing property is no failure";
  EXPECT_EQ(entries[1].href, "/d/f&g");
  EXPECT_FALSE(entries[1].collection);
  // The value does not fit into 32 bits.
  EXPECT_EQ(entries[1].contentLength.value_or(0), 12345678901u);
  EXPECT_EQ(entries[1].etag.value_or(""), "W/\"e\"");
  EXPECT_EQ(entries[1].ownTime.value_or(""), "2001-02-03T04:05:06Z");
  // A status directly under the response goes to status; one inside a propstat, as for the next
  // entry, goes to failedStatus, unless it is a 404.
  EXPECT_EQ(entries[2].status, 423);
  EXPECT_EQ(entries[3].failedStatus, 403);
}

// `depth` elements, each inside the one before.
std::string nested(std::size_t depth) {
  // The prefix D is not declared here, so the result has to be placed inside a root that binds it.
  std::string xml;
  for (std::size_t i = 0; i < depth; ++i)
    xml += "<D:x>";
  for (std::size_t i = 0; i < depth; ++i)
    xml += "</D:x>";
  return xml;
}

TEST_F(WebDavPartsTest, MultiStatusReadsNestingUpToItsBound) {
  bool ok = false;
  // The root and 63 more: exactly the default bound of 64.
  readAll("<D:multistatus xmlns:D=\"DAV:\">" + nested(63) + "</D:multistatus>", ok);
  EXPECT_TRUE(ok);
}

TEST_F(WebDavPartsTest, MultiStatusRefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // The truncated text is well-formed as far as it goes, so only finish can refuse it. nested(64)
  // plus the root makes 65 levels, one more than the default bound, and the long href holds 65 *
  // 1024 = 66560 characters.
  const Case cases[] = {
      {"not XML", "<html><body>Error</body>"},
      {"other root", "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"/>"},
      {"root outside the namespace", "<multistatus><response/></multistatus>"},
      {"document type", "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\">]>"
                        "<D:multistatus xmlns:D=\"DAV:\">&a;</D:multistatus>"},
      {"truncated", "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"},
      {"nested past the bound",
       "<D:multistatus xmlns:D=\"DAV:\">" + nested(64) + "</D:multistatus>"},
      {"text past the bound", "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                                  std::string(65 * 1024, 'a') +
                                  "</D:href></D:response></D:multistatus>"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the expectation below cannot pass on a leftover value.
    bool ok = true;
    readAll(c.xml, ok);
    EXPECT_FALSE(ok);
  }
}

} // namespace
