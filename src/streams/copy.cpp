// SPDX-License-Identifier: Apache-2.0
// The copy loop shared by the four copyStreamToStream overloads.

#include <opc/streams.hpp>

#include <algorithm>
#include <thread>

namespace opc {

namespace {

constexpr std::size_t kChunkSize = 16384;

// Gives the processor away when a stream has nothing to give or take yet.
// On Linux this is sched_yield(); the standard call keeps POSIX headers in
// the platform layer.
void yieldProcessor() {
  std::this_thread::yield();
}

bool copyLoop(InputStream& in, OutputStream& out) {
  unsigned char buffer[kChunkSize];
  bool complete = true;
  for (;;) {
    // A misbehaving input that claims more than it was given is cut to the buffer.
    const std::size_t n = std::min(in.read(buffer, kChunkSize), kChunkSize);
    const bool inDone = in.isDone();
    if (n == 0) {
      if (inDone) return complete;
      yieldProcessor();
      continue;
    }
    std::size_t written = std::min(out.write(buffer, n), n);
    bool outDone = out.isDone();
    while (written < n && !outDone) {
      yieldProcessor();
      written += std::min(out.write(buffer + written, n - written), n - written);
      outDone = out.isDone();
    }
    if (written < n) complete = false;
    if (inDone || outDone) return complete;
  }
}

} // namespace

bool StreamHelper::copyStreamToStream(InputStream& in, OutputStream& out) {
  return copyLoop(in, out);
}

bool StreamHelper::copyStreamToStream(std::istream& in, OutputStream& out) {
  StdIStreamAdaptor input(in);
  return copyLoop(input, out);
}

bool StreamHelper::copyStreamToStream(InputStream& in, std::ostream& out) {
  StdOStreamAdaptor output(out);
  return copyLoop(in, output);
}

bool StreamHelper::copyStreamToStream(std::istream& in, std::ostream& out) {
  StdIStreamAdaptor input(in);
  StdOStreamAdaptor output(out);
  return copyLoop(input, output);
}

} // namespace opc
