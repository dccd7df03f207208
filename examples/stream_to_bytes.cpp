// SPDX-License-Identifier: Apache-2.0
// Copying a standard input stream into a byte vector, and back out again.
//
// ByteArrayOutAdaptor appends to a vector it does not own; StreamHelper copies
// until the input is exhausted and says whether every byte read was written.
// End of input and a read error both end the copy, so a caller that needs the
// whole stream also checks the stream's own state afterwards.

#include <opc/opcfs.hpp>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Binary content larger than one copy chunk, with NUL and high bytes in it.
std::string makeContent() {
  std::string content;
  for (int i = 0; i < 200000; ++i)
    content.push_back(static_cast<char>((i * 7) % 256));
  return content;
}

bool sameBytes(const std::vector<unsigned char>& bytes, std::size_t offset,
               const std::string& content) {
  return bytes.size() == offset + content.size() &&
         std::equal(content.begin(), content.end(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, unsigned char b) { return static_cast<unsigned char>(c) == b; });
}

} // namespace

int main() {
  try {
    const std::string content = makeContent();

    // 1. A std::istream (here a string stream) into a vector that already
    //    holds a header: the adaptor appends after it.
    std::istringstream in(content, std::ios_base::binary);
    std::vector<unsigned char> bytes = {'H', 'D', 'R'};
    opc::ByteArrayOutAdaptor out(bytes);
    const bool copied = opc::StreamHelper::copyStreamToStream(in, out);
    const bool wholeStream = in.eof() && !in.bad();
    std::cout << "copied " << bytes.size() - 3 << " bytes after a 3-byte header"
              << (copied && wholeStream ? "" : " (incomplete)") << "\n";

    // 2. A file opened through the operations interface: the same copy.
    opc::util::TempdirGuard scratch;
    opc::LocalFileSystemOps fs;
    const std::u16string path = fs.appendPath(scratch.getDirectoryName(), u"part.bin");
    {
      auto file = fs.createOutputStream(path, std::ios_base::binary);
      file->write(content.data(), static_cast<std::streamsize>(content.size()));
      file->flush();
      if (!*file) throw std::runtime_error("could not write the sample file");
    }
    auto file = fs.createInputStream(path, std::ios_base::binary);
    std::vector<unsigned char> fromFile;
    opc::ByteArrayOutAdaptor fileOut(fromFile);
    const bool fileCopied =
        opc::StreamHelper::copyStreamToStream(*file, fileOut) && file->eof() && !file->bad();
    std::cout << "copied " << fromFile.size() << " bytes from " << opc::toUDEString(path) << "\n";

    // 3. Back from the vector into a std::ostream.
    opc::ByteArrayInAdaptor back(fromFile);
    std::ostringstream text(std::ios_base::binary);
    const bool written = opc::StreamHelper::copyStreamToStream(back, text);
    std::cout << "wrote " << text.str().size() << " bytes back to a std::ostream\n";

    const bool ok = copied && wholeStream && sameBytes(bytes, 3, content) && bytes[0] == 'H' &&
                    fileCopied && sameBytes(fromFile, 0, content) && written &&
                    text.str() == content;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
