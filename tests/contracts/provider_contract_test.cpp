// SPDX-License-Identifier: Apache-2.0
// The provider contract, run against every back-end that instantiates it:
// the main path of each operation and the storage code of each failure.

#include "contracts/provider_contract.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace opcfs_contract {

namespace provider = zorvan::storage::provider;
namespace pt = boost::posix_time;

// Takes its steps in a fixed order: make the back-end, stop if that skipped or failed, then copy
// the storage and the capabilities. The helpers and can() read these copies, so a back-end must
// have settled both by the time make returns.
void ProviderContract::SetUp() {
  backEnd_ = GetParam().make();
  // GTEST_SKIP and fatal assertions inside make return just from the function that raised them, so
  // SetUp has to ask for itself. Without this check the null back-end of a skipped test would fail
  // the assertion below.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(backEnd_) << GetParam().name << " made no back-end";
  storage_ = backEnd_->storage();
  capabilities_ = backEnd_->capabilities();
  ASSERT_EQ(vfs::exists(backEnd_->root(), storage_), 1u) << "the test's folder exists";
}

// Resolves the name against the root; the empty name is handled apart and gives the root itself.
// Each char is widened to one UTF-16 unit, so names must be ASCII: a two-byte UTF-8 letter would
// turn into two wrong units.
vfs::AbsoluteIRI ProviderContract::iri(const std::string& name) const {
  if (name.empty()) return backEnd_->root();
  return vfs::AbsoluteIRI(backEnd_->root(), std::u16string(name.begin(), name.end()));
}

// For "a/b/f2" the parents "a/b" are made first, while "f" has no slash and needs none. mkdir
// accepts folders that exist, so several files may share a parent. The final ASSERT leaves put
// alone: the test is marked failed, but its body runs on.
void ProviderContract::put(const std::string& name, const std::string& content) const {
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) mkdir(name.substr(0, slash));
  vfs::ofstream out(file(name), std::ios_base::out | std::ios_base::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushed before the check, because an error that came up only when the stream is destroyed
  // would go unnoticed here.
  out.flush();
  ASSERT_TRUE(out.good()) << "writing " << name;
}

// The "<no stream>" marker keeps a file that cannot be opened apart from an empty one, which gives
// "". Inserting an empty buffer sets failbit on text, but str() still returns the empty string.
std::string ProviderContract::get(const std::string& name) const {
  vfs::ifstream in(file(name), std::ios_base::in | std::ios_base::binary);
  if (!in.good()) return "<no stream>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each case runs even when an earlier one fails. The key looked up in knownDeviations is put
// together from verb and name: "copy" and "file onto itself" give "copy a file onto itself", so
// renaming a case here also means renaming its key in the back-ends.
void ProviderContract::expectRefusals(const char* verb, Transfer transfer,
                                      const std::vector<Refusal>& cases) const {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(verb) + " " + c.name);
    EXPECT_EQ(codeOf([&] { transfer(c.from, c.to, c.policy); }),
              expectedCode(std::string(verb) + " a " + c.name, c.code));
  }
}

// Turning success into -1 lets one EXPECT_EQ cover both outcomes, and lets a known deviation of -1
// stand for a call that does not fail. Exceptions of other types are not caught and fail the test
// through GoogleTest.
int codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vfs::Exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("://"), std::string::npos) << "the message names a URL: " << text;
    return e.getErrorCode();
  }
  return -1;
}

namespace {

// Whole seconds, so that a store without fractions can give the value back unchanged. It lies well
// before the 2020 bound in LastModifiedTime, so the time of a write cannot pass for it.
const pt::ptime kWhen(boost::gregorian::date(2001, 2, 3), pt::time_duration(4, 5, 6));

/// The path below `base` of a listed entry ("b/c"), without a final "/".
std::string nameBelow(const vfs::ListEntry& item, const vfs::AbsoluteIRI& base) {
  const vfs::FileOrFolder& e = item.getFileOrFolder();
  // which() is 0 for a File and 1 for a Folder, in the order of the variant's types; boost::get on
  // a reference throws if the wrong one is asked for.
  const vfs::AbsoluteIRI& where =
      e.which() == 0 ? boost::get<vfs::File>(e).getIRI() : boost::get<vfs::Folder>(e).getIRI();
  const std::u16string prefix = base.toString() + u"/";
  std::u16string name = where.toString();
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The erase below is still valid for a shorter name, as it cuts its count to the length.
  EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << "listed outside the folder";
  name.erase(0, prefix.size());
  if (!name.empty() && name.back() == u'/') name.pop_back();
  return std::string(name.begin(), name.end());
}

/// Names below `base` of a listing's entries, with whether each is a folder.
std::set<std::pair<std::string, bool>> namesOf(const vfs::FolderListing<vfs::ListEntry>& listing,
                                               const vfs::AbsoluteIRI& base) {
  std::set<std::pair<std::string, bool>> out;
  for (const auto& item : listing)
    out.emplace(nameBelow(item, base), item.getFileOrFolder().which() == 1);
  // The set merges equal pairs, so a listing of three entries that names "b" twice as a folder
  // gives two and fails here.
  EXPECT_EQ(out.size(), listing.size()) << "an entry listed twice";
  return out;
}

TEST_P(ProviderContract, KindsOfEntries) {
  put("f", "x");
  mkdir("d");
  EXPECT_EQ(kind("f"), 0u);
  EXPECT_EQ(kind("d"), 1u);
  EXPECT_EQ(kind("d/"), 1u);
  EXPECT_EQ(kind("missing"), 2u);
  // A path that leads through a file has to answer "nothing" like any missing path. kind() is
  // called outside codeOf, so an exception would fail the test.
  EXPECT_EQ(kind("f/below-a-file"), 2u);
  EXPECT_EQ(kind("missing/deeper"), 2u);
  EXPECT_EQ(entry("d").which(), 1);
  EXPECT_EQ(entry("f").which(), 0);
  // entry() has to choose between File and Folder, so unlike kind() it has no answer for a missing
  // name and must fail.
  EXPECT_EQ(codeOf([&] { entry("missing"); }), vfs::NotFound);
}

TEST_P(ProviderContract, SizeOfAFile) {
  put("empty", "");
  put("f", std::string(1000, 's'));
  EXPECT_EQ(file("empty").getAttributes().getSize(), 0u);
  EXPECT_EQ(file("f").getAttributes().getSize(), 1000u);
  EXPECT_EQ(codeOf([&] { file("missing").getAttributes(); }), vfs::NotFound);
  mkdir("d");
  // file() just joins an IRI and the storage, which lets the test address a folder as if it were a
  // file.
  EXPECT_EQ(codeOf([&] { file("d").getAttributes(); }),
            expectedCode("size of a folder", vfs::NotSupported));
}

TEST_P(ProviderContract, LastModifiedTime) {
  put("f", "x");
  mkdir("d");
  for (const char* name : {"f", "d"}) {
    SCOPED_TRACE(name);
    const pt::ptime before = vfs::getLastModified(entry(name));
    EXPECT_FALSE(before.is_special());
    // A time counted from a zero clock, such as 1970, fails this bound. It must be checked before
    // kWhen is set below.
    EXPECT_GT(before, pt::ptime(boost::gregorian::date(2020, 1, 1))) << "the time of the write";
    const int set = codeOf([&] { vfs::setLastModified(entry(name), kWhen); });
    if (can().keepsTimes) {
      EXPECT_EQ(set, -1);
      EXPECT_EQ(vfs::getLastModified(entry(name)), kWhen);
    } else {
      EXPECT_EQ(set, vfs::NotSupported);
      // A refused change must leave the time as it was read before the call.
      EXPECT_EQ(vfs::getLastModified(entry(name)), before);
    }
    // A default ptime is not_a_date_time; it is refused whether or not the provider keeps times.
    EXPECT_EQ(codeOf([&] { vfs::setLastModified(entry(name), pt::ptime()); }), vfs::NotSupported);
  }
  EXPECT_EQ(codeOf([&] { vfs::getLastModified(file("missing")); }), vfs::NotFound);
  // NotFound is expected even where keepsTimes is false, so a missing entry takes precedence over
  // a missing ability.
  EXPECT_EQ(codeOf([&] { vfs::setLastModified(file("missing"), kWhen); }), vfs::NotFound);
}

TEST_P(ProviderContract, WritableFlag) {
  put("f", "x");
  mkdir("d");
  for (const char* name : {"f", "d"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(vfs::isWritable(entry(name))) << "a new entry may be written";
    const int cleared = codeOf([&] { vfs::setWritable(entry(name), false); });
    if (can().writableFlag) {
      EXPECT_EQ(cleared, -1);
      EXPECT_FALSE(vfs::isWritable(entry(name)));
    } else {
      EXPECT_EQ(cleared, vfs::NotSupported);
      EXPECT_TRUE(vfs::isWritable(entry(name)));
    }
    // Writable is what an unmarked entry is: setting it always succeeds.
    EXPECT_EQ(codeOf([&] { vfs::setWritable(entry(name), true); }), -1);
    EXPECT_TRUE(vfs::isWritable(entry(name)));
  }
  EXPECT_EQ(codeOf([&] { vfs::isWritable(file("missing")); }), vfs::NotFound);
  // As with times, a missing entry is reported as NotFound even by a provider without the flag.
  EXPECT_EQ(codeOf([&] { vfs::setWritable(file("missing"), false); }), vfs::NotFound);
}

TEST_P(ProviderContract, CreateFolders) {
  folder("a").createFolder();
  EXPECT_EQ(kind("a"), 1u);
  folder("x/y/z").createFolderRecursive();
  EXPECT_EQ(kind("x/y/z"), 1u);
  folder("x/y").createFolderRecursive(); // there already: nothing to do
  EXPECT_EQ(kind("x/y/z"), 1u);
  put("file", "x");
  struct Case {
    const char* name;
    bool recursive;
    int code;
  };
  // The recursive form forgives an existing folder but not an existing file: "file" gives
  // AlreadyExists either way. A file in the middle of the path, as in "file/below/deeper", counts
  // as a missing parent.
  const Case cases[] = {{"a", false, vfs::AlreadyExists},
                        {"missing/child", false, vfs::NotFound},
                        {"file", false, vfs::AlreadyExists},
                        {"file", true, vfs::AlreadyExists},
                        {"file/below/deeper", true, vfs::NotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.recursive ? " recursive" : ""));
    EXPECT_EQ(codeOf([&] {
                if (c.recursive)
                  folder(c.name).createFolderRecursive();
                else
                  folder(c.name).createFolder();
              }),
              c.code);
  }
  EXPECT_EQ(get("file"), "x");
}

TEST_P(ProviderContract, ListFlatAndRecursive) {
  put("a/f1", "1");
  put("a/b/f2", "2");
  put("a/b/c/f3", "3");
  mkdir("a/empty");
  const auto base = iri("a");
  using Names = std::set<std::pair<std::string, bool>>;
  EXPECT_EQ(namesOf(folder("a").listAll(u""), base),
            (Names{{"b", true}, {"empty", true}, {"f1", false}}));

  // Kept in a variable because the listing is walked twice, once for its names and once for its
  // order.
  const auto deep = folder("a").listAllRecursive(u"");
  EXPECT_EQ(namesOf(deep, base), (Names{{"b", true},
                                        {"b/c", true},
                                        {"b/c/f3", false},
                                        {"b/f2", false},
                                        {"empty", true},
                                        {"f1", false}}));
  // Each folder comes before what it holds.
  std::vector<std::string> order;
  for (const auto& item : deep)
    order.push_back(nameBelow(item, base));
  // A name that is not listed gets the position order.size(), which would let a comparison pass if
  // it stood on the right. The comparison of names above is what reports such a gap.
  const auto position = [&order](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(position("b"), position("b/c"));
  EXPECT_LT(position("b"), position("b/f2"));
  EXPECT_LT(position("b/c"), position("b/c/f3"));
  EXPECT_TRUE(folder("a/empty").listAll(u"").size() == 0u);

  EXPECT_EQ(codeOf([&] { folder("missing").listAll(u""); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { folder("a/f1").listAll(u""); }),
            expectedCode("list a file", vfs::NotFound));
  // A filter other than the empty one is refused, not ignored.
  EXPECT_EQ(codeOf([&] { folder("a").listAll(u"*.txt"); }), vfs::NotSupported);
}

TEST_P(ProviderContract, RemoveFollowsThePolicy) {
  put("f", "x");
  mkdir("empty");
  put("d/sub/g", "y");
  vfs::remove(entry("f"), vfs::RemoveIfEmpty);
  EXPECT_EQ(kind("f"), 2u);
  vfs::remove(entry("empty"), vfs::RemoveIfEmpty);
  EXPECT_EQ(kind("empty"), 2u);

  // The value is used again after the folder is gone, to show that a second removal gives
  // NotFound.
  const vfs::FileOrFolder d = folder("d");
  EXPECT_EQ(codeOf([&] { vfs::remove(d, vfs::RemoveIfEmpty); }), vfs::DirectoryNotEmpty);
  // A removal that deleted entries on its way down before noticing the folder was filled would
  // lose this file.
  EXPECT_EQ(get("d/sub/g"), "y");
  vfs::remove(d, vfs::RemoveRecursive);
  EXPECT_EQ(kind("d"), 2u);
  EXPECT_EQ(kind("d/sub/g"), 2u);
  EXPECT_EQ(codeOf([&] { vfs::remove(d, vfs::RemoveRecursive); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { vfs::remove(file("gone"), vfs::RemoveIfEmpty); }), vfs::NotFound);
}

TEST_P(ProviderContract, CopyFilesAndFolders) {
  put("src", "new");
  put("dst", "old");
  vfs::copy(file("src"), file("fresh"), provider::DoNotReplace);
  EXPECT_EQ(get("fresh"), "new");
  EXPECT_EQ(codeOf([&] { vfs::copy(file("src"), file("dst"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  EXPECT_EQ(get("dst"), "old");
  vfs::copy(file("src"), file("dst"), provider::Replace);
  EXPECT_EQ(get("dst"), "new");
  EXPECT_EQ(get("src"), "new");

  put("tree/sub/f", "deep");
  vfs::copy(folder("tree"), folder("copy"), provider::DoNotReplace);
  EXPECT_EQ(get("copy/sub/f"), "deep");
  EXPECT_EQ(codeOf([&] { vfs::copy(folder("tree"), folder("copy"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  // Exists only in the destination, so it tells a replacement from a merge: merging "tree" into
  // "copy" would leave it there.
  put("copy/stale", "s");
  const int replaced =
      codeOf([&] { vfs::copy(folder("tree"), folder("copy"), provider::Replace); });
  if (can().copyReplacesFilledFolders) {
    // A replaced folder holds exactly the source's content afterwards.
    EXPECT_EQ(replaced, -1);
    EXPECT_EQ(get("copy/sub/f"), "deep");
    EXPECT_EQ(kind("copy/stale"), 2u);
  } else {
    EXPECT_EQ(replaced, vfs::DirectoryNotEmpty);
    EXPECT_EQ(get("copy/stale"), "s");
  }

  // Nearly all cases pass Replace, so that the refusal comes from the entries themselves and not
  // from the policy.
  expectRefusals(
      "copy", vfs::copy,
      {
          {"file that is missing", file("missing"), file("x"), provider::Replace, vfs::NotFound},
          {"file into a missing folder", file("src"), file("no/such/f"), provider::Replace,
           vfs::NotFound},
          {"folder into itself", folder("tree"), folder("tree/sub/inner"), provider::Replace,
           vfs::NotSupported},
          {"folder onto what holds it", folder("tree/sub"), folder("tree"), provider::Replace,
           vfs::NotSupported},
          {"file onto itself", file("src"), file("src"), provider::Replace, vfs::AlreadyExists},
          {"file onto a folder", file("src"), folder("tree"), provider::Replace, vfs::NotSupported},
          {"folder onto itself", folder("tree"), folder("tree"), provider::DoNotReplace,
           vfs::AlreadyExists},
      });
  // Opening the destination of "file onto itself" for writing before comparing the two would have
  // emptied the source.
  EXPECT_EQ(get("src"), "new") << "never truncated";
  EXPECT_EQ(get("tree/sub/f"), "deep");
  // Lists the whole root, so "x" and "no" from the refused copies must be absent too. An entry
  // added to the root earlier in this test has to be added here.
  EXPECT_EQ(namesOf(folder("").listAll(u""), iri()),
            (std::set<std::pair<std::string, bool>>{
                {"copy", true}, {"dst", false}, {"fresh", false}, {"src", false}, {"tree", true}}))
      << "nothing staged is left beside the destinations";
}

TEST_P(ProviderContract, MoveFollowsThePolicy) {
  put("a", "A");
  put("b", "B");
  EXPECT_EQ(codeOf([&] { vfs::move(file("a"), file("b"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");
  vfs::move(file("a"), file("b"), provider::Replace);
  EXPECT_EQ(kind("a"), 2u);
  EXPECT_EQ(get("b"), "A");
  vfs::move(file("b"), file("c"), provider::DoNotReplace);
  EXPECT_EQ(get("c"), "A");
  EXPECT_EQ(kind("b"), 2u);

  put("d/sub/f", "deep");
  vfs::move(folder("d"), folder("e"), provider::DoNotReplace);
  EXPECT_EQ(get("e/sub/f"), "deep");
  EXPECT_EQ(kind("d"), 2u);
  mkdir("empty");
  vfs::move(folder("e"), folder("empty"), provider::Replace);
  EXPECT_EQ(get("empty/sub/f"), "deep") << "an empty folder is replaced";
  EXPECT_EQ(kind("e"), 2u);

  // At this point "c" holds "A", "empty" holds sub/f, and "a", "b", "d" and "e" are gone. The
  // refusals below rely on "other" being empty and "empty" being filled.
  mkdir("other");
  expectRefusals(
      "move", vfs::move,
      {
          {"missing source", file("missing"), file("x"), provider::Replace, vfs::NotFound},
          {"folder into itself", folder("empty"), folder("empty/sub/inner"), provider::Replace,
           vfs::InvalidArgument},
          {"folder onto a file", folder("other"), file("c"), provider::Replace, vfs::NotAFolder},
          {"file onto a folder", file("c"), folder("other"), provider::Replace, vfs::NotSupported},
          {"onto a folder that holds something", folder("other"), folder("empty"),
           provider::Replace, vfs::DirectoryNotEmpty},
      });
  EXPECT_EQ(get("c"), "A");
  EXPECT_EQ(get("empty/sub/f"), "deep");
  EXPECT_EQ(kind("other"), 1u);
}

TEST_P(ProviderContract, StreamsWriteReadAndAppend) {
  std::string big;
  // The 26-letter pattern does not line up with blocks of a power of two, so a block lost,
  // repeated or swapped changes the content.
  for (int i = 0; i < 200000; ++i)
    big.push_back(static_cast<char>('a' + i % 26));
  {
    vfs::ofstream out(file("f"), std::ios_base::out | std::ios_base::binary);
    ASSERT_TRUE(out.good());
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
    out.flush();
    EXPECT_TRUE(out.good());
    // Read through a second stream while out is still open. Comparing inside EXPECT_TRUE keeps a
    // failure from printing 200000 characters.
    EXPECT_TRUE(get("f") == big) << "a flush hands the content to the storage";
    // Left unflushed on purpose: the end of the scope has to write it.
    out << "tail";
  }
  EXPECT_TRUE(get("f") == big + "tail") << "a closed stream writes what it holds";
  if (can().appends) {
    {
      vfs::ofstream out(file("f"), std::ios_base::app | std::ios_base::binary);
      out << "+more";
    }
    EXPECT_TRUE(get("f") == big + "tail+more");
  } else {
    EXPECT_EQ(codeOf([&] { vfs::ofstream out(file("f"), std::ios_base::app); }), vfs::NotSupported);
    EXPECT_TRUE(get("f") == big + "tail");
  }
  {
    // Opened without trunc and given no data, so the open mode alone must empty the file.
    vfs::ofstream out(file("f"), std::ios_base::out | std::ios_base::binary);
    out.flush();
    EXPECT_TRUE(out.good());
  }
  EXPECT_EQ(get("f"), "") << "out empties the file";

  put("g", big);
  vfs::ifstream in(file("g"), std::ios_base::in | std::ios_base::binary);
  ASSERT_TRUE(in.good());
  // Goes to offset 199997 of 200000 and reads "fgh", as 199999 % 26 is 7. The fourth char of tail
  // stays zero and ends the string.
  in.seekg(-3, std::ios_base::end);
  char tail[4] = {};
  in.read(tail, 3);
  EXPECT_EQ(std::string(tail), big.substr(big.size() - 3));
}

TEST_P(ProviderContract, StreamsRefuseWhatTheyCannotOpen) {
  mkdir("d");
  struct Case {
    const char* name;
    bool input;
    int code;
  };
  const Case cases[] = {{"missing", true, vfs::NotFound},
                        {"d", true, vfs::NotSupported},
                        {"d", false, vfs::NotSupported},
                        {"no/parent", false, vfs::NotFound}};
  constexpr int kNoBuffer = -2; // failbit without a reason
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.input ? " in" : " out"));
    // Three outcomes are told apart: an exception gives its storage code, a good stream sets -1,
    // and a stream that fails silently leaves -2. The last two match no expected code, so both
    // fail the case.
    int code = kNoBuffer;
    const int thrown = codeOf([&] {
      if (c.input) {
        const vfs::ifstream s(file(c.name), std::ios_base::in);
        if (s.good()) code = -1;
      } else {
        const vfs::ofstream s(file(c.name), std::ios_base::out);
        if (s.good()) code = -1;
      }
    });
    EXPECT_EQ(thrown == -1 ? code : thrown, c.code) << "the stream opens or fails without a reason";
  }
  // A refused output stream must not have created the parent folder on its way.
  EXPECT_EQ(kind("no"), 2u);
  EXPECT_EQ(kind("d"), 1u);
}

TEST_P(ProviderContract, LinksAreEntriesOfTheirOwn) {
  // Returns before makeLink is reached, whose default version records a failure.
  if (!can().links) GTEST_SKIP() << GetParam().name << " has no links";
  put("f", "x");
  mkdir("d/sub");
  backEnd_->makeLink("d", "link-to-folder");
  backEnd_->makeLink("missing", "dangling");
  // The target is read from the link's own folder, so ".." in d/sub leads back to "d". A listing
  // that entered it would go round through sub/loop/sub/loop without end.
  backEnd_->makeLink("..", "d/sub/loop");
  EXPECT_EQ(kind("link-to-folder"), 1u);
  EXPECT_EQ(kind("dangling"), 0u) << "a dangling link is still an entry that can be removed";
  // A recursive listing shows the link but does not enter it.
  EXPECT_EQ(namesOf(folder("d").listAllRecursive(u""), iri("d")),
            (std::set<std::pair<std::string, bool>>{{"sub", true}, {"sub/loop", true}}));
  // A final link is never followed by setWritable.
  backEnd_->makeLink("f", "to-f");
  // Any storage code will do here; what counts is that the call fails and that "f", the target,
  // stays writable.
  EXPECT_NE(codeOf([&] { vfs::setWritable(file("to-f"), false); }), -1);
  EXPECT_TRUE(vfs::isWritable(entry("f")));
  vfs::remove(entry("dangling"), vfs::RemoveIfEmpty);
  EXPECT_EQ(namesOf(folder("").listAll(u""), iri()),
            (std::set<std::pair<std::string, bool>>{
                {"d", true}, {"f", false}, {"link-to-folder", true}, {"to-f", false}}));
}

} // namespace

} // namespace opcfs_contract
