// SPDX-License-Identifier: Apache-2.0
#include "local/translate_native_exception.hpp"
#include "platform/filesystem/filesystem.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>

namespace {

namespace fs = qel::filesystem;
using boost::system::error_code;

// Carries the two outputs of the translator back to the table loop, so that text and error code
// are checked as a pair for each thrown object.
struct Outcome {
  std::string message;
  error_code ec;
};

// The translator is handed just two outputs and has to find the exception being handled by itself,
// so it must be called inside the handler. The message starts with stale text: a translator that
// appended to it or left it alone would fail the comparison, and a callable that threw nothing
// would return that text with a success code.
Outcome translate(const std::function<void()>& raise) {
  Outcome out{"left over from before", error_code()};
  try {
    raise();
  } catch (...) {
    opc::translateNativeException(out.message, out.ec);
  }
  return out;
}

// The lambda copies the path and number because it runs later from the table, when these
// parameters are gone. With the defaults the expected message is the bare exception name, without
// the ": " that precedes a path.
template <class E> std::function<void()> raise(std::u16string path = {}, unsigned err = 0) {
  return [=] { throw E(path, err); };
}

TEST(TranslateNativeException, MapsEveryKindInOrder) {
  const auto& generic = boost::system::generic_category();
  const auto& system = boost::system::system_category();
  // Each accented letter is one UTF-16 unit but two bytes in UTF-8, e.g. 00e9 becomes c3 a9, so
  // the message must be converted, not narrowed unit by unit. A lone surrogate in a path is
  // expected as ef bf bd, the replacement character.
  const std::u16string path = u"/d\u00e9j\u00e0/x";
  const std::string utf8 = "/d\xc3\xa9j\xc3\xa0/x";

  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
    int value;
    const boost::system::error_category* category;
  } cases[] = {
      {"AccessDenied with path", raise<fs::AccessDenied>(path),
       "qel:filesystem:AccessDenied: " + utf8, EACCES, &generic},
      {"AccessDenied without path", raise<fs::AccessDenied>(), "qel:filesystem:AccessDenied",
       EACCES, &generic},
      {"PathNotFound", raise<fs::PathNotFound>(u"/p"), "qel:filesystem:PathNotFound: /p", ENOENT,
       &generic},
      {"FileExistsError", raise<fs::FileExistsError>(), "qel:filesystem:FileExistsError", EEXIST,
       &generic},
      {"FileNameTooLarge", raise<fs::FileNameTooLarge>(), "qel:filesystem:FileNameTooLarge",
       ENAMETOOLONG, &generic},
      {"NotDirectoryError", raise<fs::NotDirectoryError>(), "qel:filesystem:NotDirectoryError",
       ENOTDIR, &generic},
      {"DirectoryNotEmpty", raise<fs::DirectoryNotEmpty>(), "qel:filesystem:DirectoryNotEmpty",
       ENOTEMPTY, &generic},
      {"FileIsDirectory", raise<fs::FileIsDirectory>(), "qel:filesystem:FileIsDirectory", EISDIR,
       &generic},
      {"InvalidOperation", raise<fs::InvalidOperation>(), "qel:filesystem:InvalidOperation",
       EOPNOTSUPP, &generic},
      {"InvalidArgument", raise<fs::InvalidArgument>(), "qel:filesystem:InvalidArgument", EINVAL,
       &generic},
      {"FileNameConversionFailure", raise<fs::FileNameConversionFailure>(u"/a"),
       "qel:filesystem:FileNameConversionFailure: /a", EINVAL, &generic},
      {"SystemError keeps its errno", raise<fs::SystemError>(u"/s", ENOSPC),
       "qel:filesystem:SystemError: /s", ENOSPC, &system},
      {"SystemError without errno still fails", raise<fs::SystemError>(),
       "qel:filesystem:SystemError", EIO, &generic},
      {"other member of the family", [] { throw fs::FsysExceptionBase("qel:filesystem:Odd", 42); },
       "qel:filesystem:Odd", EIO, &generic},
      {"a path that does not convert still gives a message",
       raise<fs::PathNotFound>(std::u16string(u"/a") + char16_t(0xD800)),
       "qel:filesystem:PathNotFound: /a\xef\xbf\xbd", ENOENT, &generic},
      {"std::runtime_error", [] { throw std::runtime_error("x"); }, "Unknown error", EIO, &generic},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "Unknown error", EIO, &generic},
      {"not an exception class", [] { throw 7; }, "Unknown error", EIO, &generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = translate(c.raise);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.ec.value(), c.value);
    EXPECT_TRUE(out.ec.category() == *c.category) << out.ec.category().name();
    // Callers may test the code alone, so a failure must not carry value 0. That is why
    // SystemError with number 0 is expected as EIO, while ENOSPC passes through unchanged.
    EXPECT_TRUE(out.ec.failed());
  }
}

} // namespace
